// A pandas column as the core's kernels read it: the numpy buffer of a
// column of numbers, truth values or date-times, read in place.
#pragma once

#include "host/arrays.h"
#include "host/host.h"
#include "kernels/data_quality.h"

namespace zq::column_buffers {

namespace K = zq::kernels;

// A pandas column as a kernel reads it; `native` is false for a column whose
// values the kernels cannot read (text, objects, extension types), which the
// scans then hand to pandas.
struct ColumnBuffer {
    nb::object array;  // keeps the buffer alive
    K::QualityColumn column;
    bool native = false;
};

// The buffer of a one-dimensional numpy array of numbers, booleans or
// date-times (read as int64 with their missing marker).
inline ColumnBuffer array_buffer(nb::handle given) {
    ColumnBuffer buffer;
    nb::object array = nb::borrow(given);
    if (!arrays::is_ndarray(array) || arrays::ndim_of(array) != 1) return buffer;
    char kind = arrays::dtype_kind(array);
    bool date_time = kind == 'M' || kind == 'm';
    if (date_time) array = array.attr("view")("i8");
    arrays::NumericView view;
    if (!arrays::numeric_view(array, view)) return buffer;
    buffer.array = view.owner;
    buffer.column.view = view.view;
    buffer.column.missing_marker = date_time;
    buffer.native = true;
    return buffer;
}

// The buffer of a pandas column (a plain numpy dtype only; extension types
// such as nullable integers or categories go to pandas).
inline ColumnBuffer series_buffer(nb::handle series) {
    if (!zq::isinstance(series.attr("dtype"), imp("numpy.dtype"))) return ColumnBuffer();
    return array_buffer(series.attr("to_numpy")());
}

}  // namespace zq::column_buffers
