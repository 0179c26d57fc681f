// Views of numpy arrays for the native kernels: the one place that turns a
// one-dimensional numpy array into a pointer, a length and a stride.
//
// Numeric and boolean arrays are viewed without a copy wherever their layout
// allows it. A stride that is not a whole number of items (a field of a
// structured array, a view of a byte buffer at an odd offset) cannot be walked
// item by item, so such an array is read from a contiguous copy instead; the
// view owns that copy. Object and fixed-width text arrays get a raw byte
// view, copied on the same condition and when their items are not aligned.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "kernels/histogram.h"

namespace zq {
namespace arrays {

// True for a numpy.ndarray itself (subclasses such as numpy.matrix iterate
// differently and are left to the interpreter).
bool is_ndarray(nb::handle o);

// table.shape[0] and table.shape[1] of an array or a frame: its rows and its
// columns, the interpreter's int as the shape holds it.
inline nb::object row_count(nb::handle table) { return getitem(table.attr("shape"), 0); }
inline nb::object column_count(nb::handle table) { return getitem(table.attr("shape"), 1); }

// What pandas.factorize returns: one code per value, and the distinct values
// in the order the codes number them.
struct Factorized {
    nb::object codes, uniques;
};
// A pandas.factorize result read into its fields.
inline Factorized factorized_of(nb::handle result) {
    auto [codes, uniques] = unpack_to<2>(result);
    return {codes, uniques};
}

// Codes (int64, in order of first appearance) and the distinct values (a
// list) of a one-dimensional object array whose items are all plain text
// (str itself), as pandas.factorize gives them, read in one pass without
// pandas; an invalid pair for anything else (a missing value or another kind
// of item among them, another array).
Factorized text_factorized(nb::handle values);

// Whether `values` is a one-dimensional object array whose items are all
// plain text (str itself): none of them is missing.
bool all_plain_text(nb::handle values);

// The place of each item of the one-dimensional object array `values` among
// the distinct plain texts `categories` (-1 for a text not among them), as
// pandas.Index(categories, dtype=object).get_indexer gives it, as int32;
// None where an item or a category is not plain text, or a category repeats.
nb::object text_indexer(nb::handle categories, nb::handle values);

// numpy.quantile(values, levels), or numpy.nanquantile when `skip_missing`:
// a level between two infinities of one sign is NaN, as numpy interpolates
// it, without numpy's invalid-value warning (inf - inf), which says nothing
// about the caller's data.
nb::object quantiles_of(nb::handle values, nb::handle levels, bool skip_missing = false);

// array.ndim and the one-letter array.dtype.kind ('?' when empty).
int ndim_of(nb::handle array);
char dtype_kind(nb::handle array);

// The kernels' kind of a numpy dtype: signed and unsigned integers of 8 to 64
// bits, float32, float64 and bool. False for any other dtype.
bool numeric_kind(nb::handle dtype, kernels::NumKind &kind);

// A numeric view and the object that keeps its buffer alive (the array
// itself, or the contiguous copy made of it).
struct NumericView {
    nb::object owner;
    kernels::NumView view;
};

// A view of a one-dimensional numpy array of a numeric or boolean dtype in
// native byte order (stride counted in items). False, with `out` untouched,
// for anything else; never raises for an unusual layout.
bool numeric_view(nb::handle array, NumericView &out);

// A byte view of a one-dimensional numpy array of any dtype (object and
// fixed-width text arrays above all): the first item, the number of items, the
// distance between items and the item size, in bytes. Items are aligned to
// their size up to 8 bytes, as object pointers must be.
struct RawView {
    nb::object owner;
    const char *data = nullptr;
    int64_t size = 0, stride = 0, itemsize = 0;
};
RawView raw_view(nb::handle array);

// ---------------------------------------------------------------- pandas' nullable columns

// True for a dtype of pandas' nullable kinds, whose missing marker is pd.NA
// (Int8..UInt64, Float32, Float64, boolean, string, Arrow types): a marker with
// no truth value, no order and no float form.
bool is_nullable_dtype(nb::handle dtype);

// `values` (a Series, an index or an array) in the form its plain counterpart
// takes: nullable integers as NumPy integers, or as float64 with NaN where a
// value is missing; nullable floats as NumPy floats with NaN; nullable truth
// values as NumPy bools, or as float64 0.0 / 1.0 with NaN where a value is
// missing (the measures read truth values as the numbers 0 and 1); nullable text as objects with NaN for a missing value. A Series stays a
// Series (same index and name); anything not of a nullable dtype is returned
// as it is.
nb::object plain_values(nb::handle values);

// A data frame whose nullable columns are in their plain form (a shallow copy
// when any column changes; the frame itself otherwise).
nb::object plain_frame(nb::handle frame);

// plain_frame(values).to_numpy() for a data frame, plain_values(values).to_numpy()
// for anything else: what a model or a NumPy reduction is handed.
nb::object plain_numpy(nb::handle values);

// `values` as a NumPy object array in which every missing value (None, NaN,
// pd.NA, NaT) is None, so that counting or grouping sees one missing value.
nb::object objects_with_one_missing(nb::handle values);

// sorted(keys) with the missing keys (None, NaN, pd.NA) left out of the sort
// and placed last, each kept: text and numbers order, a missing value has no
// order against them.
nb::list sorted_missing_last(nb::handle keys);

// A Python object's bytes read in place through the buffer protocol (an
// Arrow buffer, a bytes object), released with the holder.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
    // false (the interpreter's error cleared) where `buffer` offers no bytes
    bool hold(nb::handle buffer) {
        if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            return false;
        }
        held = true;
        return true;
    }
    const unsigned char *bytes() const { return static_cast<const unsigned char *>(view.buf); }
    size_t size() const { return (size_t)view.len; }
};

}  // namespace arrays
}  // namespace zq
