// Module zorq_quorvel.engine.anomaly_detection.core.wrapper_rules_helpers:
// association statistics for narrowing a frame before rule mining -- dense-rank
// Spearman correlations, Pearson correlation, the chi-square statistic without
// continuity correction, bias-corrected Cramer's V and the Kruskal-Wallis H
// test without tie correction. The arithmetic runs in native kernels.
#include "engine/anomaly_detection/core/wrapper_rules_helpers.h"
#include "host/host.h"
#include "kernels/rank_statistics.h"

#include <nanobind/ndarray.h>

#include <cmath>
#include <limits>
#include <string>

using namespace zq;

namespace {

using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The argument as a C-contiguous float64 array (a copy only when needed).
nb::object as_float_array(nb::handle values) {
    return imp("numpy.ascontiguousarray")(values, nb::arg("dtype") = imp("numpy.float64"));
}

// A new float64 array of the given shape, filled by `fill` over its buffer.
template <class Fill>
nb::object new_float_array(nb::handle shape, Fill &&fill) {
    nb::object result = imp("numpy.empty")(shape, nb::arg("dtype") = imp("numpy.float64"));
    auto buffer = nb::cast<nb::ndarray<double, nb::c_contig, nb::device::cpu>>(result);
    fill(buffer.data());
    return result;
}

nb::object rankdata(nb::handle values) {
    nb::object array = as_float_array(values);
    Vector column = nb::cast<Vector>(array);
    size_t size = column.shape(0);
    if (size == 0) raise(PyExc_IndexError, "Cannot rank an empty array: it has no first sorted position.");
    return new_float_array(nb::make_tuple(size), [&](double *ranks) {
        nb::gil_scoped_release unlocked;
        kernels::dense_ranks(column.data(), size, ranks);
    });
}

double pearson_corr(nb::handle x_values, nb::handle y_values) {
    Vector x = nb::cast<Vector>(as_float_array(x_values));
    Vector y = nb::cast<Vector>(as_float_array(y_values));
    size_t size = x.shape(0);
    if (size == 0) raise(PyExc_ZeroDivisionError, "Cannot correlate empty arrays: their means divide by zero.");
    if (y.shape(0) < size)
        raise(PyExc_IndexError, "The second array is shorter than the first: index " + std::to_string(y.shape(0)) +
                                    " is out of bounds.");
    return kernels::pearson_correlation(x.data(), y.data(), size);
}

double spearman_corr(nb::handle x_values, nb::handle y_values) {
    return pearson_corr(rankdata(x_values), rankdata(y_values));
}

}  // namespace

// The statistics the rule engines call as C++ (wrapper_rules_helpers.h).
namespace zq::rule_statistics {

// Columns of `data` laid out one after another, so each is ranked from one
// contiguous run.
nb::object spearman_corr_matrix(nb::handle data) {
    nb::object by_column = as_float_array(nb::object(as_float_array(data)).attr("T"));
    Matrix columns = nb::cast<Matrix>(by_column);
    size_t variables = columns.shape(0), rows = columns.shape(1);
    if (variables > 0 && rows == 0)
        raise(PyExc_IndexError, "Cannot rank an empty column: it has no first sorted position.");
    return new_float_array(nb::make_tuple(variables, variables), [&](double *out) {
        nb::gil_scoped_release unlocked;
        kernels::spearman_matrix(columns.data(), rows, variables, out);
    });
}

// The table as a row-major float64 matrix; a table that is not two-dimensional
// fails as unpacking its shape into two values does.
Matrix contingency_table(nb::handle observed, nb::object &keep_alive) {
    keep_alive = as_float_array(observed);
    unpack(keep_alive.attr("shape"), 2);
    return nb::cast<Matrix>(keep_alive);
}

double chi2_contingency(nb::handle observed) {
    nb::object owner;
    Matrix table = contingency_table(observed, owner);
    return kernels::chi_square_statistic(table.data(), table.shape(0), table.shape(1));
}

double cramers_v(nb::handle confusion_matrix) {
    nb::object owner;
    Matrix table = contingency_table(confusion_matrix, owner);
    return kernels::cramers_v(table.data(), table.shape(0), table.shape(1));
}

// H from SciPy's average ranks of the pooled values, no tie correction, and
// the upper tail as one minus the chi-square CDF.
nb::object kruskal_wallis_test(nb::handle groups) {
    double not_a_number = std::numeric_limits<double>::quiet_NaN();
    nb::list group_list = nb::list(groups);
    size_t group_count = nb::len(group_list);
    if (group_count < 2) return nb::make_tuple(not_a_number, not_a_number);
    nb::object pooled = as_float_array(imp("numpy.concatenate")(group_list));
    Vector ranks = nb::cast<Vector>(as_float_array(imp("scipy.stats.rankdata")(pooled)));
    size_t total = ranks.shape(0);
    if (total == 0) raise(PyExc_ZeroDivisionError, "The groups hold no values: the H statistic divides by zero.");
    double sum_of_squares = 0.0;
    size_t start = 0;
    for (nb::handle group : group_list) {
        size_t size = static_cast<size_t>(py_len(group));
        double rank_sum = 0.0;
        for (size_t offset = 0; offset < size; ++offset) rank_sum += ranks.data()[start + offset];
        // An empty group among others makes its term 0/0, and H with it NaN.
        sum_of_squares += size == 0 ? not_a_number : rank_sum * rank_sum / static_cast<double>(size);
        start += size;
    }
    double total_count = static_cast<double>(total);
    double h_stat = 12.0 / (total_count * (total_count + 1)) * sum_of_squares - 3 * (total_count + 1);
    double cdf = nb::cast<double>(imp("scipy.stats.chi2").attr("cdf")(h_stat, group_count - 1));
    return nb::make_tuple(h_stat, 1.0 - cdf);
}

}  // namespace zq::rule_statistics

namespace {

using namespace zq::rule_statistics;

void def_rank_correlations(nb::module_ &m) {
    m.attr("_rankdata") = fn(m, "_rankdata", Sig().at("a", "np.ndarray").returns("np.ndarray"), &rankdata,
                             {"", "", "Dense ranks of the values: ties share a rank, the next value gets the next number."});
    m.attr("_pearson_corr") = fn(m, "_pearson_corr", Sig().at("x", "np.ndarray").at("y", "np.ndarray").returns("float"),
                                 &pearson_corr,
                                 {"", "", "Pearson's correlation; 0.0 when either input has no variance."});
    m.attr("_spearman_corr") = fn(m, "_spearman_corr", Sig().at("x", "np.ndarray").at("y", "np.ndarray").returns("float"),
                                  &spearman_corr,
                                  {"", "", "Pearson's correlation of the dense ranks of x and y."});
    m.attr("_spearman_corr_matrix") =
        fn(m, "_spearman_corr_matrix", Sig().at("data", "np.ndarray").returns("np.ndarray"), &spearman_corr_matrix,
           {"", "", "Dense-rank Spearman correlations between the columns of a two-dimensional array."});
}

void def_contingency_statistics(nb::module_ &m) {
    m.attr("_chi2_contingency") = fn(m, "_chi2_contingency", Sig().at("observed", "np.ndarray").returns("float"),
                                     &chi2_contingency,
                                     {"", "", "Pearson's chi-square statistic of a contingency table, uncorrected."});
    m.attr("_cramers_v") = fn(m, "_cramers_v", Sig().at("confusion_matrix", "np.ndarray").returns("float"), &cramers_v,
                              {"", "", "Bias-corrected Cramer's V of a contingency table."});
    m.attr("_kruskal_wallis_test") =
        fn(m, "_kruskal_wallis_test", Sig().at("groups", "list").returns("tuple"), &kruskal_wallis_test,
           {"", "", "Kruskal-Wallis H (no tie correction) and its p-value; (nan, nan) for fewer than two groups."});
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_core_wrapper_rules_helpers,
          "zorq_quorvel.engine.anomaly_detection.core.wrapper_rules_helpers") {
    def_rank_correlations(m);
    def_contingency_statistics(m);
}
