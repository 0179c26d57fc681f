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

}  // namespace arrays
}  // namespace zq
