// The pandas datasets' groups of equal rows (see duplicate_rows_pandas_support.h).
#include "core/datasets/pandas/duplicate_rows_pandas_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/pandas/column_buffers_support.h"

#include <cstring>
#include <vector>

namespace zq::pandas_aggregates {

namespace {

namespace K = zq::kernels;
using column_buffers::ColumnBuffer;

nb::list as_list(nb::handle values) { return nb::borrow<nb::list>(imp("builtins.list")(values)); }

// Every feature column and the target, over all rows.
nb::object inspected_frame(nb::handle dataset) {
    nb::object frame = dataset.attr("all_features");
    nb::object target = dataset.attr("target");
    return imp("pandas.concat")(nb::make_tuple(frame, target), nb::arg("axis") = 1);
}

// A buffer of the column's values, or of its factor codes (every missing
// value one code) for a column the kernel cannot read.
ColumnBuffer comparable_buffer(nb::handle column) {
    ColumnBuffer buffer = column_buffers::series_buffer(column);
    if (buffer.native) return buffer;
    nb::object codes = getitem(imp("pandas.factorize")(column, nb::arg("use_na_sentinel") = false), 0);
    return column_buffers::array_buffer(imp("numpy.ascontiguousarray")(codes, nb::arg("dtype") = "int64"));
}

// The rows of the frame that have an equal row in the compared columns, in
// their order, with their running number as record identifier.
nb::object duplicated_rows_native(nb::handle dataset, nb::handle features) {
    nb::object frame = inspected_frame(dataset);
    std::vector<ColumnBuffer> buffers;
    for (nb::handle name : features) buffers.push_back(comparable_buffer(getitem(frame, name)));
    std::vector<K::QualityColumn> columns;
    for (const ColumnBuffer &buffer : buffers) columns.push_back(buffer.column);
    int64_t rows = (int64_t)nb::len(frame);
    std::vector<int64_t> duplicated;
    {
        nb::gil_scoped_release release;
        std::vector<int64_t> group_of, sizes;
        K::group_equal_rows(columns, rows, group_of, sizes);
        for (int64_t row = 0; row < rows; ++row)
            if (sizes[group_of[row]] > 1) duplicated.push_back(row);
    }
    nb::object positions = imp("numpy.empty")(duplicated.size(), nb::arg("dtype") = "int64");
    if (!duplicated.empty())
        std::memcpy(const_cast<void *>(column_buffers::array_buffer(positions).column.view.data), duplicated.data(),
                    duplicated.size() * sizeof(int64_t));
    nb::object chosen = frame.attr("iloc")[positions].attr("reset_index")(nb::arg("drop") = true);
    chosen["duplicate_record_id"] = imp("numpy.arange")(duplicated.size());
    return chosen;
}

// The rows the dataset's own search returns, as one frame.
nb::object duplicated_rows_of_dataset(nb::handle dataset, nb::handle features) {
    nb::list rows;
    for (nb::handle entry : kw_call(dataset.attr("check_duplicate_row_violations"), {},
                                    {{"duplicate_features_subset", features}}))
        rows.append(getitem(entry, 1));
    if (rows.size() == 0) return imp("pandas.DataFrame")(nb::arg("columns") = as_list(features));
    return imp("pandas.DataFrame")(rows).attr("reset_index")(nb::arg("drop") = true);
}

// One row per group: the compared values, the non-null counts of the other
// columns and the group's size, in ascending order of the compared values.
nb::object group_table(nb::handle duplicated, nb::handle features) {
    // only the value combinations the rows hold (categorical columns included)
    nb::object grouped = duplicated.attr("groupby")(as_list(features), nb::arg("dropna") = false, nb::arg("sort") = true,
                                                    nb::arg("observed") = true);
    nb::dict renamed;
    renamed["duplicate_record_id"] = "duplicate_count";
    // the compared values and the counts joined at once: reset_index inserts
    // the group keys one column at a time, which on a wide table fragments
    // the frame (pandas warns at every insert past a hundred)
    nb::object counted = grouped.attr("count")();
    nb::object keys = counted.attr("index").attr("to_frame")(nb::arg("index") = false);
    nb::object counts = counted.attr("reset_index")(nb::arg("drop") = true);
    return imp("pandas.concat")(nb::make_tuple(keys, counts), nb::arg("axis") = 1).attr("rename")(nb::arg("columns") = renamed);
}

}  // namespace

nb::object duplicate_row_groups(nb::handle dataset, nb::handle keys, nb::handle) {
    nb::object duplicated = primitives::rows_of(dataset) == primitives::Rows::InProcess
                                ? duplicated_rows_native(dataset, keys)
                                : duplicated_rows_of_dataset(dataset, keys);
    return group_table(duplicated, keys);
}

}  // namespace zq::pandas_aggregates
