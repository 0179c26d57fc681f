// Methods the dataset builders bind alike: bodies that read the builder's
// module at call time, one-value adders and flag setters that return the
// builder, and the configured entry points (classmethods that fill a builder
// and build it).
#pragma once

#include "host/host.h"

#include <string>

namespace zq {
namespace builders {

// The array constructors hand their frames to the class's own frame
// constructor (read at the call), so a builder subclass builds its own kind
// of dataset.
inline constexpr const char *kSubclassBuilds =
    "the array constructors build through the class's own from_dataframe and from_split_dataframes, so a builder "
    "subclass builds its own kind of dataset";

// The body `function(module, parameters...)` as a body of the parameters
// alone: `with_module(m, from_dataframe)` binds a builder operation that reads
// the module's names (DatasetError, split_dataset ...) at call time.
template <class Result, class... Params>
auto with_module(nb::handle m, Result (*function)(nb::handle, Params...)) {
    return [module = nb::borrow(m), function](Params... params) { return function(module, params...); };
}

// A one-value adder `name(self, param: ann) -> returns`: stores its argument
// in `attribute` (a copy of it with `copy`) and returns the builder.
// `returns` is the return annotation (none when null).
inline void adder(ClassNs &ns, const char *name, const char *param, const char *attribute, const char *ann,
                  const char *returns, bool copy = false) {
    Sig sig = Sig().self().at(param, ann);
    if (returns) sig.returns(returns);
    std::string stored = attribute;
    ns.method(name, sig, [stored, copy](nb::handle self, nb::handle value) {
        nb::setattr(self, stored.c_str(), copy ? nb::object(value.attr("copy")()) : nb::borrow(value));
        return nb::borrow(self);
    });
}

// A flag setter `name(self) -> returns`: sets `attribute` to `value` and
// returns the builder.
inline void flag_setter(ClassNs &ns, const char *name, const char *attribute, bool value, const char *returns) {
    std::string stored = attribute;
    ns.method(name, Sig().self().returns(returns), [stored, value](nb::handle self) {
        nb::setattr(self, stored.c_str(), nb::bool_(value));
        return nb::borrow(self);
    });
}

// The module's builder class (looked up at call time) made by its
// constructor `constructor` with `arguments`, then built.
inline nb::object build_with(nb::handle m, const char *builder, const char *constructor, nb::handle arguments) {
    nb::object filled = call_kw(m.attr(builder).attr(constructor), nb::tuple(), arguments);
    return filled.attr("build")();
}

// An entry point of the class: classmethod(decorator(function)).
inline void entry_point(ClassNs &ns, const char *name, nb::handle decorator, nb::handle function) {
    ns.ns[name] = imp("builtins.classmethod")(decorator(function));
}

}  // namespace builders
}  // namespace zq
