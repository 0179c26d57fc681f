// The guess of categorical and continuous columns that zorq_quorvel.core.utils
// and zorq_quorvel.core.datasets.utils both offer, written once so that both
// answer alike.
#pragma once

#include "host/host.h"

namespace zq {
namespace datasets {

// A dtype the guess treats as numeric: the integers from 16 bits up, signed
// or not, and the floats, in NumPy's plain form or pandas' nullable one
// (Int64, Float64, UInt32 type as int64, float64, uint32 do). The small
// integers (int8, uint8, Int8, UInt8), truth values, categories, dates, text
// and objects make a column categorical.
inline bool is_numeric_dtype(nb::handle dtype) {
    static const char *const numeric_names[] = {"int16",  "int32",  "int64",   "uint16",  "uint32",  "uint64",
                                                "float16", "float32", "float64", "Int16",   "Int32",   "Int64",
                                                "UInt16", "UInt32", "UInt64",  "Float32", "Float64"};
    nb::object name = nb::getattr(dtype, "name", nb::none());
    if (!nb::isinstance<nb::str>(name)) return false;
    for (const char *numeric : numeric_names)
        if (py_eq(name, nb::str(numeric))) return true;
    return false;
}

// distinct / rows < 0.001: too few distinct values for a measurement. No rows
// is the interpreter's ZeroDivisionError, as the plain division gives.
inline bool has_few_distinct_values(Py_ssize_t distinct, Py_ssize_t rows) {
    if (rows == 0) raise(nb::handle(PyExc_ZeroDivisionError), "division by zero");
    return (double)distinct / (double)rows < 0.001;
}

// The distinct entries of `labels`, in their first order.
inline nb::list distinct_in_order(nb::handle labels) { return nb::list(imp("builtins.dict").attr("fromkeys")(labels)); }

// The categorical labels of `data` (a data frame or a two-dimensional array;
// anything else has none), in column order. `names_col` names the columns of
// an array.
inline nb::list categorical_labels(nb::handle data, nb::handle names_col) {
    nb::list categorical;
    if (zq::isinstance(data, imp("pandas.DataFrame"))) {
        Py_ssize_t rows = py_len(data);
        for (nb::handle label : data.attr("columns").attr("values")) {
            nb::object column = getitem(data, label);
            if (has_few_distinct_values(py_len(column.attr("unique")()), rows) ||
                !is_numeric_dtype(column.attr("dtype")))
                categorical.append(label);
        }
    }
    if (zq::isinstance(data, imp("numpy.ndarray"))) {
        nb::object shape = data.attr("shape");
        Py_ssize_t column_count = nb::cast<Py_ssize_t>(getitem(shape, 1));
        Py_ssize_t rows = nb::cast<Py_ssize_t>(getitem(shape, 0));
        nb::object every_row = checked(PySlice_New(nullptr, nullptr, nullptr));
        nb::object unique = imp("numpy.unique");
        for (Py_ssize_t position = 0; position < column_count; ++position) {
            nb::object column = getitem(data, nb::make_tuple(every_row, nb::int_(position)));
            if (has_few_distinct_values(py_len(unique(column)), rows)) categorical.append(getitem(names_col, position));
        }
        // an array of text or objects: every named column is categorical
        if (!is_numeric_dtype(data.attr("dtype"))) categorical = nb::list(names_col.attr("copy")());
    }
    return categorical;
}

// (categorical names, continuous names) as arrays of text. The categorical
// names come in column order, the continuous ones in the order of
// `names_col`: every name of `names_col` that is not categorical. The order
// never depends on set iteration, so roles read the same on every run.
inline nb::tuple guess_categorical_and_continuous(nb::handle data, nb::handle names_col) {
    nb::list categorical = distinct_in_order(categorical_labels(data, names_col));
    nb::set categorical_set(categorical);
    nb::list continuous;
    for (nb::handle name : distinct_in_order(names_col))
        if (!categorical_set.contains(name)) continuous.append(name);
    nb::object as_text_array = imp("numpy.asarray");
    nb::object text = imp("builtins.str");
    return nb::make_tuple(kw_call(as_text_array, {categorical}, {{"dtype", text}}),
                          kw_call(as_text_array, {continuous}, {{"dtype", text}}));
}

}  // namespace datasets
}  // namespace zq
