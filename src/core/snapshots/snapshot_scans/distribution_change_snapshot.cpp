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
#include "core/snapshots/snapshot_scans/distribution_change_snapshot.h"
#include "core/snapshots/snapshot_scans/per_feature_support.h"

using namespace zq;

namespace {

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
