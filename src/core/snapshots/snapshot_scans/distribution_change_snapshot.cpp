// Module zorq_quorvel.core.snapshots.snapshot_scans.distribution_change_snapshot:
// the scan that compares, feature by feature, a feature's values in the
// snapshot's dataset with its values in the comparison dataset.
//
// Both sides are tested by default, with an interval per metric that points
// the right way: a small p-value is what says the distribution changed, so
// Levene's p-value is reported below 0.001 and the Anderson-Darling p-value
// below 0.002. Every feature is tested, so the bounds sit under the usual 0.05:
// an honest random split of a table of 30 features must not flag a few by
// chance. Levene's test centred on the mean is not robust to skewed features
// (its p-value runs small on an honest split of skewed data), hence its lower
// bound; the Anderson-Darling p-value is read from a table that ends at
// 0.001, so its bound sits just above that (features of a table are often
// correlated, and at 0.01 one chance split flags several alike).
//
// The relative changes of skew and kurtosis are computed only when the caller
// names them (metric_filter or thresholds): for a feature whose skew or
// kurtosis is near 0 the relative change of two samples of the same
// distribution is large at any sample size, so a fixed bound cannot tell
// noise from change. Named, they are reported above 0.05 as before.
//
// Where the datasets' back end computes the metrics itself (Spark), the four
// built-in metrics come from the aggregate primitives over every row: each
// column's moments about each dataset's mean (behind skewness, kurtosis and
// Levene's test centred on the mean) and the midrank sums of the
// Anderson-Darling statistic, summed by the back end (on Spark in Spark, one
// row per column reaching the driver); the statistics are formed natively,
// the p-values from SciPy's F distribution and the interpolation table
// SciPy's k-sample test reads.
#include "core/snapshots/snapshot_scans/distribution_change_snapshot.h"
#include "core/metrics/distribution_change/metrics.h"
#include "core/snapshots/snapshot_scans/per_feature_support.h"
#include "kernels/distribution_tests.h"

#include <cmath>

using namespace zq;

namespace {

namespace K = zq::kernels;

// |base - comparison| / |base|, NaN for a base of 0 (the metric's rule).
double relative(double base, double comparison) {
    if (base == 0.0) return std::nan("");
    return std::fabs(std::fabs(base - comparison) / base);
}

// The p-value of the standardised statistic of two samples from the table
// SciPy's k-sample test interpolates (capped at 0.25, floored at 0.001).
double anderson_p_value(double standardised) {
    if (std::isnan(standardised)) return standardised;
    const double b0[] = {0.675, 1.281, 1.645, 1.96, 2.326, 2.573, 3.085};
    const double b1[] = {-0.245, 0.25, 0.678, 1.149, 1.822, 2.364, 3.615};
    const double b2[] = {-0.105, -0.305, -0.362, -0.391, -0.396, -0.345, -0.154};
    const double significance[] = {0.25, 0.1, 0.05, 0.025, 0.01, 0.005, 0.001};
    nb::list critical, logs;
    double lowest = INFINITY, highest = -INFINITY;
    for (int i = 0; i < 7; ++i) {
        const double value = b0[i] + b1[i] / std::sqrt(1.0) + b2[i] / 1.0;
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
        critical.append(nb::float_(value));
        logs.append(nb::float_(std::log(significance[i])));
    }
    if (standardised < lowest) return 0.25;
    if (standardised > highest) return 0.001;
    nb::object fit = imp("numpy.polyfit")(critical, logs, 2);
    return std::exp(nb::cast<double>(nb::float_(imp("numpy.polyval")(fit, nb::float_(standardised)))));
}

nb::object distribution_by_aggregates(nb::handle base, nb::handle comparison, nb::handle features,
                                      nb::handle metric_functions, const primitives::Sample &sample) {
    enum Metric { Skew, Kurtosis, Levene, Anderson };
    const char *const names[] = {"compare_skew", "compare_kurtosis", "levenes_test", "anderson_darling"};
    ModuleObject *const builtins[] = {&metrics::compare_skew_function, &metrics::compare_kurtosis_function,
                                      &metrics::levenes_test_function, &metrics::anderson_darling_function};
    std::vector<int> asked;
    for (nb::handle function : metric_functions) {
        int found = -1;
        for (int k = 0; k < 4; ++k)
            if (function.is(builtins[k]->get())) found = k;
        if (found < 0) return nb::object();  // a metric of the caller's reads the columns
        asked.push_back(found);
    }
    std::vector<primitives::ColumnRef> columns;
    nb::object target_name = base.attr("target_name");
    for (nb::handle feature : features) columns.push_back({nb::borrow(feature), py_eq(feature, target_name)});
    std::vector<primitives::DistributionSums> counted = primitives::distribution_sums(base, comparison, columns, sample);
    for (const primitives::DistributionSums &column : counted)
        if (!column.readable) return nb::object();
    nb::object record = metrics::distribution_change_record.get();
    nb::object as_float = imp("numpy.float64");
    nb::dict values;
    size_t c = 0;
    for (nb::handle feature : features) {
        const primitives::DistributionSums &column = counted[c++];
        const std::array<K::SideMoments, 2> &sides = column.sides;
        const bool both = sides[0].count > 0 && sides[1].count > 0;
        nb::dict records;
        for (int metric : asked) {
            double value = std::nan("");
            if (both && metric == Skew) value = relative(K::skewness(sides[0]), K::skewness(sides[1]));
            if (both && metric == Kurtosis)
                value = relative(K::excess_kurtosis(sides[0]), K::excess_kurtosis(sides[1]));
            if (both && metric == Levene) {
                const double statistic = K::levene_statistic(sides[0], sides[1]);
                value = nb::cast<double>(nb::float_(imp("scipy.special.fdtrc")(
                    nb::float_(1.0), nb::float_(sides[0].count + sides[1].count - 2.0), nb::float_(statistic))));
            }
            if (both && metric == Anderson)
                value = anderson_p_value(K::anderson_darling_standardised(column.anderson));
            records[names[metric]] = record(nb::str(names[metric]), as_float(nb::float_(value)));
        }
        values[feature] = records;
    }
    return values;
}

const char *const SHAPE_COMPARISONS[] = {"compare_skew", "compare_kurtosis", nullptr};

const scans::FeatureScan SCAN = {
    "DistributionChangeMetricScan",
    "scan_distribution_change_metrics",
    "DISTRIBUTION_CHANGE",
    "zorq_quorvel.core.metrics.distribution_change",
    "DISTRIBUTION_CHANGE_METRICS_REGISTRY",
    "distribution_change_metric_functions",
    "Unable to scan for distribution change issues on this snapshot as it missing datasets to run on.",
    true,
    "continuous_features",
    "Calculating distribution change metrics for dataset.",
    "Computed distribution change metrics for the dataset ",
    "Calculated drift measure '",
    &snapshot_scans::distribution_change_parameters::ignore_lower_threshold,
    &snapshot_scans::distribution_change_parameters::ignore_upper_threshold,
    "Scan for distribution chanage issues. This scans the base dataset (more specifically the validation samples of "
    "the dataset) for issues where the value of the specified accuracy metrics are below and/or above the specified "
    "thresholds.",
    "Class for distribution change metrics snapshot scans.",
    "distribution_change",
    SHAPE_COMPARISONS,
    nullptr,
    false,
    &distribution_by_aggregates,
};

nb::dict default_intervals() {
    nb::dict intervals;
    intervals["compare_skew"] = nb::make_tuple(0.0, 0.05);
    intervals["compare_kurtosis"] = nb::make_tuple(0.0, 0.05);
    intervals["levenes_test"] = nb::make_tuple(0.001, 1.0);
    intervals["anderson_darling"] = nb::make_tuple(0.002, 1.0);
    return intervals;
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_distribution_change_snapshot,
          "zorq_quorvel.core.snapshots.snapshot_scans.distribution_change_snapshot") {
    m.attr("__doc__") = "Distribution change metric snapshot scan implementation.";
    nb::dict intervals = default_intervals();
    m.attr("DEFAULT_THRESHOLDS") = intervals;
    scans::def_feature_scan(m, SCAN, {intervals, nb::make_tuple(0.0, 0.05)});
    snapshot_scans::distribution_change_metric_scan.define(m, m.attr("DistributionChangeMetricScan"));
}
