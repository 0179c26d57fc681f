// The dataset utilities that zorq_quorvel.core.utils and
// zorq_quorvel.core.datasets.utils both offer, written once so that both
// answer alike: the guess of categorical and continuous columns and the
// three-way split of row positions.
#pragma once

#include "host/host.h"

#include <tuple>
#include <utility>

namespace zq {
namespace datasets {

// ---------------------------------------------------------------- column typing

// A dtype the guess treats as numeric (other widths and kinds -- int8, uint*,
// bool, category, datetime, object -- make a column categorical).
inline bool is_numeric_dtype(nb::handle dtype) {
    for (const char *numeric : {"int16", "int32", "int64", "float16", "float32", "float64"})
        if (py_eq(dtype, nb::str(numeric))) return true;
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

// ---------------------------------------------------------------- row splits

inline nb::tuple as_tuple(nb::handle sequence) { return nb::borrow<nb::tuple>(checked(PySequence_Tuple(sequence.ptr()))); }

// train_test_split(positions, test_size=share, random_state=seed): the kept
// positions, then the drawn ones (arrays of the positions given).
inline std::pair<nb::object, nb::object> draw_share(nb::handle positions, nb::handle share, nb::handle seed) {
    nb::object parts = kw_call(imp("sklearn.model_selection.train_test_split"), {positions},
                               {{"test_size", share}, {"random_state", seed}});
    return {getitem(parts, 0), getitem(parts, 1)};
}

// numpy.arange(begin, end) as int64 positions
inline nb::object position_range(Py_ssize_t begin, Py_ssize_t end) {
    return imp("numpy.arange")(nb::int_(begin), nb::int_(end), nb::arg("dtype") = imp("numpy.int64"));
}

// Training, validation and testing positions of `row_count` rows, as int64
// arrays. `splits` holds the training, validation and testing shares; the
// training share is what the other two leave. Every row lands in exactly one
// split; no rows give three empty splits. The draws are those of
// train_test_split over the positions, so the same seed places the same rows.
inline std::tuple<nb::object, nb::object, nb::object> split_row_arrays(Py_ssize_t row_count, nb::handle splits,
                                                                       nb::handle seed) {
    nb::object validation_share = getitem(splits, 1);
    nb::object testing_share = getitem(splits, 2);
    nb::object none = position_range(0, 0);
    if (row_count == 0) return {none, none, none};
    const bool no_testing = py_eq(testing_share, nb::float_(0.0));

    if (py_eq(validation_share, nb::int_(0))) {
        // validation is the last row; every other row is training or testing
        nb::object last_row = position_range(row_count - 1, row_count);
        if (row_count == 1) return {none, last_row, none};
        if (no_testing) return {position_range(0, row_count - 1), last_row, none};
        auto [training, testing] = draw_share(position_range(0, row_count - 1), testing_share, seed);
        return {training, last_row, testing};
    }
    if (py_eq(validation_share, nb::int_(1))) return {none, position_range(0, row_count), none};

    // testing first, then validation drawn from what testing leaves, its share
    // scaled to that remainder
    nb::object remaining = position_range(0, row_count);
    nb::object testing = none;
    if (!no_testing) std::tie(remaining, testing) = draw_share(remaining, testing_share, seed);
    nb::object scaled_validation_share = validation_share / (nb::int_(1) - testing_share);
    auto [training, validation] = draw_share(remaining, scaled_validation_share, seed);
    return {training, validation, testing};
}

// The same positions as tuples of ints (only the length of `rows` is read).
inline nb::tuple split_row_positions(nb::handle rows, nb::handle splits, nb::handle seed) {
    auto [training, validation, testing] = split_row_arrays(py_len(rows), splits, seed);
    auto ints = [](nb::handle positions) { return as_tuple(positions.attr("tolist")()); };
    return nb::make_tuple(ints(training), ints(validation), ints(testing));
}

}  // namespace datasets
}  // namespace zq
