// Text of Python values for messages. Python text may hold characters that
// have no UTF-8 form (lone surrogates such as "\ud800"); converting such text
// to std::string with nb::cast fails with std::bad_cast. These helpers never
// fail on such text: the characters without a UTF-8 form are written as
// backslash escapes, as Python's "backslashreplace" error handler does.
#pragma once

#include "host/host.h"

#include <string>

namespace zq {

// The UTF-8 bytes of the str object `text`, escaping what UTF-8 cannot hold.
inline std::string utf8_escaped(nb::handle text) {
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw nb::python_error();
    return std::string(data, (size_t)size);
}

// str(value) for a message.
inline std::string message_text(nb::handle value) { return utf8_escaped(checked(PyObject_Str(value.ptr()))); }

// repr(value) for a message.
inline std::string message_repr(nb::handle value) { return utf8_escaped(checked(PyObject_Repr(value.ptr()))); }

// True when the str object `text` has a UTF-8 form (no lone surrogates).
inline bool is_encodable_text(nb::handle text) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return true;
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

}  // namespace zq
