// Texts and values as the segment tree modules read them: text conversion
// that keeps every character, lists and labels, factorized values, the
// column kinds a guess names, and the test of a missing node score.
#pragma once

#include "host/arrays.h"
#include "host/caller_records.h"
#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zq::trees {

// The UTF-8 bytes of a str object; lone surrogates pass through unchanged.
inline std::string utf8(nb::handle text) {
    nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) throw nb::python_error();
    return std::string(data, (size_t)size);
}

// The str object of UTF-8 bytes made by `utf8`.
inline nb::str text(const std::string &bytes) {
    return nb::borrow<nb::str>(checked(PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "surrogatepass")));
}

// list(iterable)
inline nb::list list_of(nb::handle values) { return nb::borrow<nb::list>(checked(PySequence_List(values.ptr()))); }

// The labels of `columns` that are not in `excluded`, in the order of `columns`.
inline nb::list labels_not_in(nb::handle columns, nb::handle excluded) {
    nb::list names;
    for (nb::handle label : columns)
        if (!py_contains(excluded, label)) names.append(label);
    return names;
}

// str(value) / format(value, "") as bytes.
inline std::string str_of(nb::handle value) { return utf8(checked(PyObject_Str(value.ptr()))); }
inline std::string format_of(nb::handle value, const char *spec = "") {
    nb::object formatted = checked(PyObject_Format(value.ptr(), nb::str(spec).ptr()));
    return utf8(formatted);
}

// pandas.factorize(values): read natively where the values are an object
// array of plain text (codes int64, the distinct values as a list)
using arrays::Factorized;
inline Factorized factorized(nb::handle values) {
    Factorized native = arrays::text_factorized(values);
    if (native.codes.is_valid()) return native;
    return arrays::factorized_of(imp("pandas.factorize")(values));
}

// The categorical and the continuous columns a guess names. `source` names
// the guess in the refusal of a result that is no such pair (a tree class
// may override its guess).
struct ColumnKinds {
    nb::object categorical, continuous;
};
inline ColumnKinds column_kinds(nb::handle guessed, const char *source) {
    auto [categorical, continuous] = record_fields<2>(guessed, std::string("The result of ") + source,
                                                      "a pair (categorical columns, continuous columns)");
    return {categorical, continuous};
}

// Whether a node score is missing: None, a float NaN, or a value numpy calls
// NaN (a value numpy cannot test is not missing).
inline bool is_nan_or_none(nb::handle score) {
    if (score.is_none()) return true;
    if (PyFloat_Check(score.ptr())) return std::isnan(PyFloat_AS_DOUBLE(score.ptr()));
    try {
        return truthy(imp("numpy.isnan")(score));
    } catch (nb::python_error &) {
        return false;
    }
}

// Whether a sample handed to a drift measure holds no row: a side of a
// segment without base or comparison rows has no drift to measure, and so no
// score. A sample without a length (a lazy frame) is not known to be empty.
inline bool holds_no_rows(nb::handle sample) {
    Py_ssize_t length = PyObject_Length(sample.ptr());
    if (length >= 0) return length == 0;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// Whether a sample handed to a drift measure holds no value at all: no row,
// or only missing values (a nullable column's segment can hold only <NA>).
inline bool holds_no_value(nb::handle sample) {
    if (holds_no_rows(sample)) return true;
    Py_ssize_t length = PyObject_Length(sample.ptr());
    if (length < 0) {
        PyErr_Clear();
        return false;
    }
    nb::object isna = imp("pandas.isna");
    // an array of objects is read value by value by pandas: one of its first
    // values that is present answers without reading the rest
    if (zq::isinstance(sample, imp("numpy.ndarray")) && nb::cast<int>(sample.attr("ndim")) == 1 &&
        nb::cast<std::string>(sample.attr("dtype").attr("kind")) == "O") {
        nb::object scalar = imp("pandas.api.types.is_scalar");
        for (Py_ssize_t row = 0; row < std::min<Py_ssize_t>(length, 8); ++row) {
            nb::object value = checked(PySequence_GetItem(sample.ptr(), row));
            if (!truthy(scalar(value))) break;
            if (!truthy(isna(value))) return false;
        }
    }
    return truthy(isna(sample).attr("all")());
}

}  // namespace zq::trees
