// The wrapper layers with which the measure decorators turn a function into a
// registered measure, shared by the correlation and the drift measures.
#pragma once

#include "host/host.h"

#include <utility>

namespace zq::measures {

// record_type(name=name, value=value)
inline nb::object record(nb::handle record_type, nb::handle name, nb::handle value) {
    return kw_call(record_type, {}, {{"name", name}, {"value", value}});
}

// A wrapper layer taking (*args, **kwargs) that carries the metadata of what
// it wraps as functools.wraps does, and shows its signature.
inline nb::object layer(nb::handle m, nb::handle wrapped, Body body) {
    nb::object w = fn(m, "wrapper", Sig().star("args").stars("kwargs"), std::move(body));
    zq::wraps(w, wrapped);
    try {
        w.attr("__signature__") = imp("inspect.signature")(wrapped);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    return w;
}

// A layer over f whose calls return <m.record_attr>(name=f.__name__,
// value=f(*args, **kwargs)); the name is read before the call, the record
// type after it.
inline nb::object recording_layer(nb::handle m, nb::handle f, const char *record_attr) {
    nb::object mod = nb::borrow(m), fo = nb::borrow(f);
    return layer(m, f, [mod, fo, record_attr](Args &b) -> nb::object {
        nb::object name = fo.attr("__name__");
        nb::object value = call_kw(fo, b.varargs(), b.varkw());
        return record(mod.attr(record_attr), name, value);
    });
}

// registry.append(f) unless f is already in it
inline void register_in(nb::handle registry, nb::handle f) {
    if (!py_contains(registry, f)) registry.attr("append")(f);
}

}  // namespace zq::measures
