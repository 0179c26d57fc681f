// Routines shared by the simple and the bias pandas datasets: checksums, row
// masks from condition texts and value comparison.
#pragma once

#include "core/datasets/pandas/conditions.h"
#include "host/host.h"
#include "kernels/condition_parser.h"

#include <memory>
#include <string>
#include <vector>

namespace zq::pds {

inline const char *kBaseModule = "zorq_quorvel.core.datasets.pandas.base_pandas_dataset";

// A Python object filled in after the class that uses it is created
// (the class of the module, for super() and for derived datasets).
using Slot = std::shared_ptr<nb::object>;
inline Slot slot() { return std::make_shared<nb::object>(); }

inline nb::object py_add(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// 2**128 - 1: checksums are reduced to their low 128 bits.
inline nb::object mask128() {
    PyObject *r = PyLong_FromString("340282366920938463463374607431768211455", nullptr, 10);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

inline nb::object low128(nb::handle v) {
    nb::object m = mask128();
    PyObject *r = PyNumber_And(v.ptr(), m.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Lower-case hexadecimal text without prefix or leading zeros ("0" for zero).
inline nb::object hex_text(nb::handle v) { return imp("builtins.format")(v, "x"); }

// The integer checksum of one part; `part` is a frame.
inline nb::object part_hash(nb::handle module, nb::handle part) {
    // read from the module at call time, so a rebinding of the name is honoured
    nb::object h = module.attr("hash_pandas_df")(part);
    return imp("builtins.int")(h);
}

inline nb::object super_of(nb::handle cls, nb::handle self) { return imp("builtins.super")(cls, self); }

inline bool is_empty_text(nb::handle o) { return nb::isinstance<nb::str>(o) && py_len(o) == 0; }

inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Whether `mask` holds one truth value for each of `rows` rows.
inline bool is_row_mask(nb::handle mask, size_t rows) {
    if (!nb::hasattr(mask, "dtype") || !nb::hasattr(mask, "__len__")) return false;
    if (!truthy(imp("pandas.api.types.is_bool_dtype")(mask))) return false;
    if (nb::hasattr(mask, "ndim") && nb::cast<int>(mask.attr("ndim")) != 1) return false;
    return py_len(mask) == rows;
}

// A row mask as a NumPy array of booleans (positional selection). Nullable
// booleans count missing values as false, as a comparison with a missing
// value does.
inline nb::object as_positional_mask(nb::handle mask) {
    if (nb::hasattr(mask, "to_numpy")) {
        nb::dict kw;
        kw["dtype"] = imp("builtins.bool");
        kw["na_value"] = nb::bool_(false);
        return call_kw(mask.attr("to_numpy"), nb::tuple(), kw);
    }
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

// Whether the text uses the older form with quoted column names; masks that
// the dataset evaluated as pandas expressions do not stand for such a text.
inline bool is_legacy_text(nb::handle condition) {
    if (!nb::isinstance<nb::str>(condition)) return false;
    std::string text = nb::cast<std::string>(condition);
    kernels::ConditionCheck r = kernels::check_condition(text, true);
    return r.ok && r.rewritten != text;
}

// df[key] = value, through the bound method: the data library takes an
// assignment on an object held only by the caller for a chained assignment
// and warns about it.
inline void set_column(nb::handle df, nb::handle key, nb::handle value) { df.attr("__setitem__")(key, value); }

// NumPy's floating-point error reports off for "invalid" while alive.
struct NumpyErrstate {
    nb::object ctx;
    NumpyErrstate() : ctx(imp("numpy.errstate")(nb::arg("invalid") = "ignore")) { ctx.attr("__enter__")(); }
    ~NumpyErrstate() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
        } catch (nb::python_error &) {
        }
        PyErr_Restore(type, value, trace);
    }
    NumpyErrstate(const NumpyErrstate &) = delete;
    NumpyErrstate &operator=(const NumpyErrstate &) = delete;
};

// Selects rows of a frame or series by a positional boolean mask.
inline nb::object take(nb::handle data, nb::handle mask) { return data[mask]; }

// Whether two arrays hold the same values position by position; a missing
// value equals a missing value.
inline bool same_values(nb::handle a_in, nb::handle b_in) {
    nb::object np = imp("numpy");
    nb::object a = np.attr("asarray")(a_in), b = np.attr("asarray")(b_in);
    if (py_len(a) != py_len(b)) return false;
    nb::object eq;
    try {
        eq = np.attr("equal")(a, b);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        // values of kinds NumPy has no comparison loop for: compare them as objects
        nb::object obj = imp("builtins.object");
        eq = np.attr("equal")(a.attr("astype")(obj), b.attr("astype")(obj));
    }
    nb::object isna = imp("pandas.isna");
    nb::object both_missing = np.attr("logical_and")(isna(a), isna(b));
    nb::object same = np.attr("logical_or")(eq, both_missing);
    return truthy(np.attr("all")(same));
}

}  // namespace zq::pds
