// Declaring the members of the abstract dataset interfaces: abstract methods
// and read-only properties over abstract getters. Every declared body does
// nothing and returns None, so a subclass may call up to it.
#pragma once

#include "host/host.h"

#include <string>
#include <utility>

namespace zq {
namespace datasets {

namespace declared_bodies {

template <size_t Position>
using handle_at = nb::handle;

// A body of `sizeof...(Positions)` parameters that does nothing (returns None).
template <size_t... Positions>
auto doing_nothing(std::index_sequence<Positions...>) {
    return [](handle_at<Positions>...) {};
}

constexpr size_t most_parameters = 12;

// The function `name` with signature `sig` whose body does nothing, for a
// signature of plain parameters (no *args, no **kwargs).
template <size_t Count = 0>
nb::object function_doing_nothing(const char *name, Sig sig, const FnInfo &info) {
    if constexpr (Count > most_parameters) {
        raise_type_error(std::string("The declared member ") + name + " has more parameters than a declaration takes.");
    } else {
        if (sig.params.size() == Count)
            return fn(nb::handle(), name, std::move(sig), doing_nothing(std::make_index_sequence<Count>{}), info);
        return function_doing_nothing<Count + 1>(name, std::move(sig), info);
    }
}

}  // namespace declared_bodies

class InterfaceDecl {
public:
    InterfaceDecl(ClassNs &ns, nb::dict names) : ns_(ns), names_(std::move(names)) {}

    // annotation object of a type expression, resolving the module's own names
    // (T, S, DatasetSegment ...) first
    nb::object ann(const char *expr) const { return annotation(expr, names_); }
    // the names the declarations resolve
    const nb::dict &names() const { return names_; }

    // a function `name` of the class whose body returns None
    nb::object noop(const char *name, Sig sig, const char *doc = nullptr) const {
        FnInfo info;
        info.module = ns_.module;
        info.qualname = ns_.qualname + "." + name;
        if (doc) info.doc = doc;
        return declared_bodies::function_doing_nothing(name, std::move(sig), info);
    }

    // @abstractmethod def name(self, ...)
    InterfaceDecl &method(const char *name, Sig sig, const char *doc = nullptr) {
        ns_.ns[name] = imp("abc.abstractmethod")(noop(name, std::move(sig), doc));
        return *this;
    }

    // @property @abstractmethod def name(self) -> ret  (ret == nullptr: no annotation)
    InterfaceDecl &property(const char *name, const char *ret, const char *doc = nullptr) {
        return property(name, ret ? ann(ret) : nb::object(), doc);
    }
    // the same with the annotation object `ret` (an invalid handle: no annotation)
    InterfaceDecl &property(const char *name, nb::object ret, const char *doc = nullptr) {
        Sig sig = Sig().self();
        if (ret.is_valid()) sig.returns(ret);
        ns_.ns[name] = imp("builtins.property")(imp("abc.abstractmethod")(noop(name, std::move(sig), doc)));
        return *this;
    }

    // the property `name` declared above gets an abstract setter:
    // @name.setter @abstractmethod def name(self, value: value_ann)
    InterfaceDecl &setter(const char *name, const char *value_ann) {
        nb::object prop = ns_.ns[name];
        nb::object fset = imp("abc.abstractmethod")(noop(name, Sig().self().a("value").ann(ann(value_ann))));
        ns_.ns[name] = prop.attr("setter")(fset);
        return *this;
    }

private:
    ClassNs &ns_;
    nb::dict names_;
};

// TypeVar(name) recorded as defined in module m (made from native code it
// would otherwise name the importing frame's module), so it pickles by name
inline nb::object type_var(nb::handle m, const char *name) {
    nb::object type_variable = imp("typing.TypeVar")(name);
    nb::object mod = m.attr("__name__");
    if (PyObject_SetAttrString(type_variable.ptr(), "__module__", mod.ptr()) != 0) PyErr_Clear();
    return type_variable;
}

// `value` as attribute `name` of module m and as a name the declarations of
// the module resolve; returns `value`
inline nb::object publish(nb::handle m, nb::dict &names, const char *name, nb::object value) {
    m.attr(name) = value;
    names[name] = value;
    return value;
}

// The enumeration `name` of the back ends an interface is written for
inline nb::object backend_enum(nb::handle m, const char *name) {
    return make_enum(m, name,
                     {
                         {"PANDAS", nb::int_(0)},
                         {"SPARK", nb::int_(1)},
                         {"POLARS", nb::int_(2)},
                     });
}

}  // namespace datasets
}  // namespace zq
