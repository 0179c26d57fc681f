// Module zorq_quorvel.engine.implementations.zorq_tests.python.univariate:
// the z-score test, which looks for outliers in every numeric column.
//
// Each column is read once as a float buffer; the moments and the outlier
// positions are computed natively with the interpreter released, one column
// per worker thread. Outlier
// values are read back by position, so a repeated index label reports the
// outlier rows' own values.
#include "engine/implementations/zorq_tests/python/univariate.h"
#include "engine/interfaces/zorq_tests/base_test.h"
#include "host/host.h"

#include <nanobind/ndarray.h>

#include "kernels/zscore.h"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace zq;

namespace {

using ValueVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::object get_relevant_columns([[maybe_unused]] nb::handle self, nb::handle data) {
    nb::list columns;
    nb::object is_numeric = imp("pandas.api.types.is_numeric_dtype");
    nb::object items = data.attr("items")();
    for (nb::handle item : items) {
        auto [label, column] = unpack_to<2>(item);
        if (truthy(is_numeric(column))) columns.append(label);
    }
    return columns;
}

// The column as a contiguous float64 array, missing values as NaN; booleans
// become 0.0 and 1.0 as pandas counts them. A float64 column is read in
// place.
nb::object float_values(nb::handle column) {
    nb::object float64 = imp("numpy.float64");
    nb::object values = py_eq(column.attr("dtype"), float64)
                            ? nb::object(column.attr("to_numpy")())
                            : kw_call(column.attr("to_numpy"), {}, {{"dtype", float64}, {"na_value", imp("numpy.nan")}});
    return imp("numpy.ascontiguousarray")(values);
}

// One column's buffer and, once computed, its outlier positions.
struct ColumnWork {
    nb::object values;  // keeps the buffer alive while the workers read it
    const double *data = nullptr;
    std::size_t length = 0;
    std::vector<int64_t> positions;
    bool failed = false;
};

// Runs the kernel over every column, one column at a time per worker
// thread, with the interpreter released. A worker never lets an exception
// escape; a failed column is reported after the workers joined.
void compute_outliers(std::vector<ColumnWork> &work, double threshold) {
    nb::gil_scoped_release released;
    std::atomic<std::size_t> next{0};
    auto worker = [&]() {
        for (std::size_t index = next++; index < work.size(); index = next++) {
            try {
                work[index].positions = kernels::zscore_outlier_positions(work[index].data, work[index].length, threshold);
            } catch (...) {
                work[index].failed = true;
            }
        }
    };
    std::size_t workers = std::min<std::size_t>(work.size(), std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    std::vector<std::thread> threads;
    for (std::size_t index = 1; index < workers; ++index) threads.emplace_back(worker);
    worker();
    for (std::thread &thread : threads) thread.join();
}

// The column under `label`; of a repeated label, the first such column.
nb::object column_named(nb::handle frame, nb::handle label) {
    nb::object column = getitem(frame, label);
    if (!zq::isinstance(column, imp("pandas.DataFrame"))) return column;
    return getitem(column.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(0)));
}

nb::object values_at(nb::handle column, const std::vector<int64_t> &positions) {
    nb::list position_list;
    for (int64_t position : positions) position_list.append(nb::int_(position));
    return column.attr("iloc")[position_list].attr("tolist")();
}

nb::dict summary_row(nb::handle self, nb::handle label, Py_ssize_t rows, std::size_t found, nb::handle threshold) {
    nb::dict row;
    row["name"] = self.attr("name");
    row["metric"] = nb::none();
    row["measure"] = nb::none();
    nb::set features;
    features.add(label);
    row["features"] = features;
    row["segments"] = nb::set();
    row["total_issues_tested"] = nb::int_(rows);
    row["issues_found"] = nb::int_(static_cast<Py_ssize_t>(found));
    row["threshold"] = threshold;
    return row;
}

// The buffer of one column, ready for the workers.
ColumnWork read_column(nb::handle column) {
    ColumnWork entry;
    entry.values = float_values(column);
    ValueVector buffer = nb::cast<ValueVector>(entry.values);
    entry.data = buffer.data();
    entry.length = buffer.shape(0);
    return entry;
}

nb::dict issue_row(nb::handle label, nb::handle column, const std::vector<int64_t> &positions) {
    nb::dict issue;
    issue["name"] = "z score outlier";
    issue["feature"] = label;
    issue["value"] = values_at(column, positions);
    return issue;
}

nb::object frame_of(const nb::list &rows) {
    if (rows.size() == 0) return imp("pandas.DataFrame")();
    return imp("pandas.DataFrame")(rows);
}

nb::object run_zscore(nb::handle self, nb::handle dataset, nb::handle threshold) {
    nb::object frame = dataset.attr("dataframe");
    nb::object columns = get_relevant_columns(self, frame);
    Py_ssize_t rows = py_len(frame);
    double limit = nb::cast<double>(nb::float_(threshold));
    std::vector<nb::object> labels, column_objects;
    std::vector<ColumnWork> work;
    for (nb::handle label : columns) {
        labels.push_back(nb::borrow(label));
        column_objects.push_back(column_named(frame, label));
        work.push_back(read_column(column_objects.back()));
    }
    compute_outliers(work, limit);
    nb::list issue_rows, summary_rows;
    for (std::size_t index = 0; index < work.size(); ++index) {
        if (work[index].failed) raise(nb::handle(PyExc_MemoryError), "Out of memory while scoring a column.");
        const std::vector<int64_t> &positions = work[index].positions;
        if (!positions.empty()) issue_rows.append(issue_row(labels[index], column_objects[index], positions));
        summary_rows.append(summary_row(self, labels[index], rows, positions.size(), threshold));
    }
    return nb::make_tuple(nb::none(), frame_of(issue_rows), frame_of(summary_rows));
}

void def_zscore(ClassNs &ns) {
    ns.attr("name", nb::str("z_score"));
    ns.method("__call__", Sig().self().a("dataset").a("threshold", nb::float_(3.0)).returns("Tuple[None, pd.DataFrame, pd.DataFrame]"),
              &run_zscore);
    ns.method("_get_relevant_columns", Sig().self().at("data", "pd.DataFrame").returns("List[str]"),
              &get_relevant_columns);
}

}  // namespace

ZQ_MODULE(init_engine_implementations_zorq_tests_python_univariate,
          "zorq_quorvel.engine.implementations.zorq_tests.python.univariate") {
    nb::object base = zorq_tests::zorq_test_class.get();
    m.attr("ZorqV2Test") = base;
    ClassNs ns(m, "ZScore", "Z-score outliers of every numeric column.");
    def_zscore(ns);
    inprocess_tests::zscore_test_class.define(m, ns.make_abc(nb::make_tuple(base)));
}
