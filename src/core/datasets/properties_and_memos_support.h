// Members the datasets of every back end bind alike: read-only properties
// with annotations that name the module's own classes, and methods memoised
// per instance.
//
// A class-level functools.lru_cache would hold every instance it has seen
// (and its frames) until 128 newer calls push it out. Here each instance gets
// its own lru_cache(maxsize=128) of the method, reached through a property of
// the same name: `ds.method(...)`, `ds.method.cache_info()` and
// `ds.method.cache_clear()` work as before. The memo holds the instance only
// weakly, so a dataset nobody holds is freed with its memo; what the property
// hands out is a bound method, which holds the instance strongly for as long
// as the caller keeps it, so `make_dataset().method(...)` runs on a live
// instance.
#pragma once

#include "host/host.h"

#include <utility>

namespace zq::datasets {

// A read-only property whose getter declares the return annotation object
// `returns` (for annotations that name classes of the module).
template <class Get>
void annotated_property(ClassNs &ns, const char *name, nb::handle returns, Get &&get, const char *doc = nullptr) {
    nb::object getter = ns.function(name, Sig().self().returns(returns), std::forward<Get>(get), doc);
    ns.attr(name, imp("builtins.property")(getter));
}

namespace memo_detail {

// The caller of the memo of `instance` in `memos` (id -> (weak reference,
// caller)), made on first use. The caller takes the instance first, as a
// method does, and passes the remaining arguments to the memo, which reaches
// the instance through its weak reference.
inline nb::object instance_memo(nb::dict memos, nb::handle method, nb::handle instance) {
    nb::object key = checked(PyLong_FromVoidPtr(instance.ptr()));
    if (memos.contains(key)) {
        nb::object entry = memos[key];
        if (entry[0]().is(instance)) return entry[1];
    }
    // the entry leaves the table when its instance goes
    nb::object forget = fn(nb::handle(), "forget", Sig().a("reference"), [memos, key](nb::handle reference) {
        if (memos.contains(key) && nb::object(memos[key])[0].is(reference)) nb::del(memos[key]);
    });
    nb::object reference = imp("weakref.ref")(instance, forget);
    nb::object call_on_instance = fn(
        nb::handle(), "call", Sig().star("args").stars("kwargs"),
        [method = nb::borrow(method), reference](nb::tuple args, nb::dict kwargs) -> nb::object {
            nb::object target = reference();
            if (target.is_none())
                raise(nb::handle(PyExc_ReferenceError), "The instance of this memo no longer exists.");
            nb::list with_instance;
            with_instance.append(target);
            for (nb::handle value : args) with_instance.append(value);
            return call_kw(method, nb::tuple(with_instance), kwargs);
        });
    nb::object memo = imp("functools.lru_cache")(nb::arg("maxsize") = 128)(call_on_instance);
    // the receiver stays in the bound method's arguments for the whole call
    nb::object caller = fn(nb::handle(), "call", Sig().pos("instance").star("args").stars("kwargs"),
                           [memo](nb::handle, nb::tuple args, nb::dict kwargs) -> nb::object {
                               return call_kw(memo, args, kwargs);
                           });
    // name, doc and signature (through __wrapped__) of the method itself
    imp("functools.update_wrapper")(caller, method);
    for (const char *member : {"cache_info", "cache_clear", "cache_parameters"})
        nb::setattr(caller, member, memo.attr(member));
    memos[key] = nb::make_tuple(reference, caller);
    return caller;
}

}  // namespace memo_detail

// Places `method` (a NativeFunction whose first parameter is the receiver)
// under `name` as a method memoised per instance.
inline void memoised_method(ClassNs &ns, const char *name, nb::object method) {
    nb::dict memos;
    nb::object getter = ns.function(
        name, Sig().self(),
        [memos, method](nb::handle self) {
            return checked(PyMethod_New(memo_detail::instance_memo(memos, method, self).ptr(), self.ptr()));
        },
        nullptr);
    nb::object doc = method.attr("__doc__");
    ns.attr(name, kw_call(imp("builtins.property"), {getter}, {{"doc", doc}}));
}

}  // namespace zq::datasets
