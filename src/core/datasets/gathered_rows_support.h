// Rows of frames and series copied natively into new ones: the one gather of
// row positions per column over the columns' buffers that a dataset builder
// makes when it splits data, and a repair makes when it joins resampled rows
// with the splits it keeps.
#pragma once

#include "host/arrays.h"
#include "host/host.h"
#include "kernels/parallel.h"
#include "kernels/row_gather.h"

#include <nanobind/ndarray.h>

#include <vector>

namespace zq {
namespace datasets {

// Whether `dtype` is a NumPy dtype of floats, integers or booleans: the items
// the native gather copies.
inline bool is_gathered_dtype(nb::handle dtype) {
    if (!zq::isinstance(dtype, imp("numpy.dtype"))) return false;
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    return kind == "f" || kind == "i" || kind == "u" || kind == "b";
}

// One part of a gather: one-dimensional arrays of `rows` items each (one per
// column), read at the int64 positions `order`, or every row in turn when
// `order` is invalid.
struct GatherSource {
    std::vector<nb::object> columns;
    Py_ssize_t rows = 0;
    nb::object order;
};

// The items of the parts' columns (all of `dtype`, the same number of columns
// in every part), part after part, gathered natively into one new array:
// column-major of shape (rows, columns), or, for one column and
// `one_dimensional`, of shape (rows,). An invalid object when a column cannot
// be read in place or a position lies outside its part.
inline nb::object gathered_items(const std::vector<GatherSource> &parts, nb::handle dtype, bool one_dimensional) {
    using Positions = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    const size_t width = nb::cast<size_t>(dtype.attr("itemsize"));
    const size_t column_count = parts.empty() ? 0 : parts[0].columns.size();
    std::vector<std::vector<arrays::NumericView>> views(parts.size());
    std::vector<std::vector<kernels::ItemColumn>> items(parts.size());
    std::vector<nb::object> held_orders(parts.size());
    std::vector<kernels::GatherPart> gather(parts.size());
    size_t total = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        const GatherSource &part = parts[p];
        if (part.columns.size() != column_count) return nb::object();
        views[p].resize(column_count);
        items[p].resize(column_count);
        for (size_t c = 0; c < column_count; ++c) {
            arrays::NumericView &view = views[p][c];
            if (!arrays::numeric_view(part.columns[c], view) || view.view.size != part.rows) return nb::object();
            items[p][c].data = static_cast<const char *>(view.view.data);
            items[p][c].step = view.view.stride * (int64_t)width;
        }
        gather[p].columns = items[p].data();
        gather[p].rows = (size_t)part.rows;
        if (part.order.is_valid()) {
            held_orders[p] = imp("numpy.ascontiguousarray")(part.order, nb::arg("dtype") = imp("numpy.int64"));
            Positions positions = nb::cast<Positions>(held_orders[p]);
            gather[p].order = positions.data();
            gather[p].count = positions.shape(0);
        } else {
            gather[p].count = (size_t)part.rows;
        }
        total += gather[p].count;
    }
    nb::object shape = one_dimensional && column_count == 1
                           ? nb::object(nb::make_tuple(nb::int_((Py_ssize_t)total)))
                           : nb::object(nb::make_tuple(nb::int_((Py_ssize_t)total), nb::int_(column_count)));
    nb::object out = kw_call(imp("numpy.empty"), {shape}, {{"dtype", dtype}, {"order", nb::str("F")}});
    char *target = static_cast<char *>(nb::cast<nb::ndarray<nb::device::cpu>>(out).data());
    const unsigned threads = total * column_count < (1u << 16) ? 1 : kernels::thread_limit();
    bool inside;
    {
        nb::gil_scoped_release release;
        inside = kernels::gather_stacked(gather.data(), gather.size(), column_count, width, target, threads);
    }
    if (!inside) return nb::object();
    return out;
}

// The one dtype every column of `frame` holds, when it is one the native
// gather copies; an invalid object otherwise (no columns, mixed or other
// dtypes).
inline nb::object one_gathered_dtype(nb::handle frame) {
    nb::object dtype;
    for (nb::handle each : frame.attr("dtypes")) {
        if (!is_gathered_dtype(each)) return nb::object();
        if (!dtype.is_valid()) dtype = nb::borrow(each);
        if (!nb::object(nb::borrow(each)).equal(dtype)) return nb::object();
    }
    return dtype;
}

// The columns of `frame` by position, as arrays (items() walks them so,
// whatever their labels); empty when the frame does not walk its columns as
// many as it has.
inline std::vector<nb::object> column_arrays(nb::handle frame) {
    Py_ssize_t column_count = py_len(frame.attr("columns"));
    std::vector<nb::object> columns;
    columns.reserve((size_t)column_count);
    for (nb::handle item : frame.attr("items")()) {
        if ((Py_ssize_t)columns.size() == column_count) return {};
        auto [label, column] = unpack_to<2>(item);
        columns.push_back(column.attr("to_numpy")());
    }
    if ((Py_ssize_t)columns.size() != column_count) return {};
    return columns;
}

}  // namespace datasets
}  // namespace zq
