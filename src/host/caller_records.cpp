#include "host/caller_records.h"

namespace zq {

std::string shown_value(nb::handle value) {
    constexpr Py_ssize_t longest = 120;
    nb::object text = nb::repr(value);
    // cut as characters, so a character of several bytes stays whole
    if (py_len(text) > longest)
        text = getitem(text, nb::slice(nb::none(), nb::int_(longest - 3), nb::none())) + nb::str("...");
    return str(text);
}

namespace {

[[noreturn]] void refuse(bool wrong_kind, nb::handle value, const std::string &what, const char *shape,
                         const std::string &detail = "") {
    std::string message = what + " must be " + shape + "; got " + shown_value(value) + detail + ".";
    if (wrong_kind) raise_type_error(message);
    raise_value_error(message);
}

}  // namespace

namespace {

// The first `count` items of `value` (and one more when `exact`, to tell a
// longer record), refusing text, bytes, a dict and what does not iterate.
std::vector<nb::object> first_fields(nb::handle value, size_t count, bool exact, const std::string &what,
                                     const char *shape) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
        PyDict_Check(value.ptr()))
        refuse(true, value, what, shape);
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        refuse(true, value, what, shape);
    }
    nb::object items = nb::steal(iterator);
    std::vector<nb::object> fields;
    fields.reserve(count);
    // one item past `count` tells a longer record from an exact one
    while (fields.size() < count + (exact ? 1 : 0)) {
        PyObject *item = PyIter_Next(items.ptr());
        if (!item) break;
        fields.push_back(nb::steal(item));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (fields.size() < count)
        refuse(false, value, what, shape,
               ", which has not enough values (" + std::to_string(fields.size()) + " of " + std::to_string(count) + ")");
    return fields;
}

}  // namespace

std::vector<nb::object> record_fields(nb::handle value, size_t count, const std::string &what, const char *shape) {
    std::vector<nb::object> fields = first_fields(value, count, true, what, shape);
    if (fields.size() > count)
        refuse(false, value, what, shape, ", which has too many values (more than " + std::to_string(count) + ")");
    return fields;
}

std::vector<nb::object> leading_record_fields(nb::handle value, size_t count, const std::string &what,
                                              const char *shape) {
    return first_fields(value, count, false, what, shape);
}

}  // namespace zq
