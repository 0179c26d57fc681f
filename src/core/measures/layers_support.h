// The wrapper layers with which the measure decorators turn a function into a
// registered measure, shared by the correlation and the drift measures.
#pragma once

#include "host/arrays.h"
#include "host/host.h"

#include <utility>

namespace zq::measures {

// record_type(name=name, value=value)
inline nb::object record(nb::handle record_type, nb::handle name, nb::handle value) {
    return kw_call(record_type, {}, {{"name", name}, {"value", value}});
}

// inspect.signature(callable), or an invalid handle when the callable has
// none that the interpreter can tell (a builtin without text signature).
inline nb::object signature_or_nothing(nb::handle callable) {
    try {
        return imp("inspect.signature")(callable);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        return nb::object();
    }
}

// `signature` with the return annotation `returns`: what a layer that wraps
// the result in a record really returns.
inline nb::object returning(nb::handle signature, nb::handle returns) {
    return kw_call(signature.attr("replace"), {}, {{"return_annotation", returns}});
}

// A wrapper layer whose body takes (*args, **kwargs) -- `body(nb::tuple args,
// nb::dict kwargs)` -- that carries the metadata of what it wraps as
// functools.wraps does and shows the wrapped signature, with `returns` as its
// return annotation when given.
// Samples of pandas' nullable dtypes reach the body in their plain form
// (arrays::plain_values), so a measure reads Int64 as int64 (float64 with NaN
// where values are missing), boolean and string as objects with NaN.
template <class Body>
nb::object layer(nb::handle m, nb::handle wrapped, Body &&body, nb::handle returns = nb::handle()) {
    nb::object wrapper = fn(m, "wrapper", Sig().star("args").stars("kwargs"),
                            [body = std::forward<Body>(body)](nb::tuple args, nb::dict kwargs) {
                                nb::list plain;
                                for (nb::handle argument : args) plain.append(arrays::plain_values(argument));
                                nb::dict plain_kwargs;
                                for (auto [name, value] : kwargs) plain_kwargs[name] = arrays::plain_values(value);
                                return body(nb::tuple(plain), plain_kwargs);
                            });
    zq::wraps(wrapper, wrapped);
    nb::object signature = signature_or_nothing(wrapped);
    if (signature.is_valid())
        wrapper.attr("__signature__") = returns.is_valid() ? returning(signature, returns) : signature;
    return wrapper;
}

// f(*args, **kwargs) recorded as <module.record_attr>(name=f.__name__,
// value=...); the name is read before the call, the record type after it.
inline nb::object call_and_record(nb::handle module, nb::handle measure, const char *record_attr, nb::tuple args,
                                  nb::dict kwargs) {
    nb::object name = measure.attr("__name__");
    nb::object value = call_kw(measure, args, kwargs);
    return record(module.attr(record_attr), name, value);
}

// A layer over `measure` whose calls return <m.record_attr>(name, value).
inline nb::object recording_layer(nb::handle m, nb::handle measure, const char *record_attr) {
    nb::object module = nb::borrow(m), wrapped = nb::borrow(measure);
    return layer(
        m, measure,
        [module, wrapped, record_attr](nb::tuple args, nb::dict kwargs) {
            return call_and_record(module, wrapped, record_attr, args, kwargs);
        },
        module.attr(record_attr));
}

// Raises exc_type(message), the message kept as the interpreter's text (so a
// name with any code points, lone surrogates included, reads as it is).
[[noreturn]] inline void raise_text(nb::handle exc_type, nb::handle message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw nb::python_error();
}

// The exception object of a caught error, normalised (an error set by C code
// may hold its bare message until then), with its traceback. The caught error
// is consumed.
inline nb::object exception_of(nb::python_error &caught) {
    caught.restore();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
}

// raise exc_type(message) from cause
[[noreturn]] inline void raise_text_from(nb::handle exc_type, nb::handle message, nb::handle cause) {
    nb::object error = exc_type(message);
    error.attr("__cause__") = cause;
    error.attr("__context__") = cause;
    PyErr_SetObject(exc_type.ptr(), error.ptr());
    throw nb::python_error();
}

// f.__name__ when it has one, else the text `otherwise`
inline nb::object name_of(nb::handle f, const char *otherwise = "the measure") {
    return nb::getattr(f, "__name__", nb::str(otherwise));
}

// Why the measures' registries, decorators and helpers are read from their
// module at each call.
inline constexpr const char *kReadAtCall =
    "the measures' registries, decorators and helpers are read as a module's top-level names are, so a user or a "
    "test that rebinds one is honoured";

// registry.append(f) unless f is already in it
inline void register_in(nb::handle registry, nb::handle f) {
    if (!py_contains(registry, f)) registry.attr("append")(f);
}

}  // namespace zq::measures
