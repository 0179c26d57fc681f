// Row masks of the pandas datasets from condition texts and mask objects,
// and the comparison of two columns' values.
#pragma once

#include "core/datasets/pandas/clause_masks_support.h"
#include "core/datasets/pandas/condition_eval_support.h"
#include "host/arrays.h"
#include "host/host.h"

namespace zq::pandas_datasets {

inline bool is_empty_text(nb::handle o) { return nb::isinstance<nb::str>(o) && py_len(o) == 0; }

// Whether `mask` holds one truth value for each of `rows` rows.
inline bool is_row_mask(nb::handle mask, size_t rows) {
    if (!nb::hasattr(mask, "dtype") || !nb::hasattr(mask, "__len__")) return false;
    if (!truthy(imp("pandas.api.types.is_bool_dtype")(mask))) return false;
    if (nb::hasattr(mask, "ndim") && nb::cast<int>(mask.attr("ndim")) != 1) return false;
    return static_cast<size_t>(py_len(mask)) == rows;
}

// A row mask as a NumPy array of booleans (positional selection). Nullable
// booleans count missing values as false, as a comparison with a missing
// value does.
inline nb::object as_positional_mask(nb::handle mask) {
    if (nb::hasattr(mask, "to_numpy"))
        return kw_call(mask.attr("to_numpy"), {}, {{"dtype", imp("builtins.bool")}, {"na_value", nb::bool_(false)}});
    return imp("numpy.asarray")(mask, nb::arg("dtype") = imp("builtins.bool"));
}

inline nb::object require_row_mask(nb::handle mask, size_t rows, nb::handle condition) {
    if (!is_row_mask(mask, rows))
        raise_value_error("The condition " + zq::repr(condition) + " does not give one truth value per row.");
    return as_positional_mask(mask);
}

// The mask of a pandas expression on `frame`, positionally; the text is
// checked against the row-filter language first, and the blank text selects
// every row.
inline nb::object pandas_mask(nb::handle frame, nb::handle condition) {
    return as_positional_mask(conditions::eval_mask(frame, condition));
}

// The same for the bias datasets, which also take the older form with quoted
// column names ("age" > 30); a pandas expression selects the same rows as
// through pandas_mask.
inline nb::object condition_mask(nb::handle frame, nb::handle condition) {
    return conditions::query_eval(frame, condition);
}

// Selects rows of a frame or series by a positional boolean mask.
inline nb::object take(nb::handle data, nb::handle mask) { return data[mask]; }

// Whether two arrays hold the same values position by position; a missing
// value equals a missing value.
inline bool same_values(nb::handle left_values, nb::handle right_values) {
    nb::object numpy = imp("numpy");
    nb::object left = numpy.attr("asarray")(left_values), right = numpy.attr("asarray")(right_values);
    if (py_len(left) != py_len(right)) return false;
    nb::object equal;
    try {
        equal = numpy.attr("equal")(left, right);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        // values of kinds NumPy has no comparison loop for: compare them as objects
        nb::object object_type = imp("builtins.object");
        equal = numpy.attr("equal")(left.attr("astype")(object_type), right.attr("astype")(object_type));
    }
    nb::object isna = imp("pandas.isna");
    nb::object both_missing = numpy.attr("logical_and")(isna(left), isna(right));
    return truthy(numpy.attr("all")(numpy.attr("logical_or")(equal, both_missing)));
}

// X[pd.DataFrame, pd.Series]: the pandas form of a generic dataset class.
inline nb::object pandas_generic(nb::handle generic) {
    return generic[nb::make_tuple(imp("pandas.DataFrame"), imp("pandas.Series"))];
}

}  // namespace zq::pandas_datasets
