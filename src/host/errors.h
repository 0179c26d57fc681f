// Raising Python exceptions from C++, below the rest of the bridge (host.h
// includes it, and so can the bridge's own parts that host.h includes):
//
//   raise(type, message)   raise type(message)
//   raise_from(...)        raise type(message) from a caught error
//   truthy(o)              the truth value of o, raising what bool(o) raises
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace zq {

[[noreturn]] void raise(nb::handle exc_type, const std::string &msg);
[[noreturn]] void raise_type_error(const std::string &msg);
[[noreturn]] void raise_value_error(const std::string &msg);
[[noreturn]] void raise_key_error(nb::handle key);
// raise exc_type(msg) from the caught error (its __cause__ and __context__)
[[noreturn]] void raise_from(nb::handle exc_type, const std::string &msg, nb::python_error &cause);

// Python truth value
inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace zq
