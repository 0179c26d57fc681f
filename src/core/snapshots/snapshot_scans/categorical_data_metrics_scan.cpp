// Module zorq_quorvel.core.snapshots.snapshot_scans.categorical_data_metrics_scan:
// the scan that compares each categorical feature's column of the base
// dataset with the same column of the comparison dataset, for categories that
// the base lacks and the like.
#include "core/snapshots/snapshot_scans/categorical_data_metrics_scan.h"
#include "core/snapshots/snapshot_scans/per_feature_support.h"

using namespace zq;

namespace {

// the number of the comparison's categories the base lacks
const char *const GAP_METRICS[] = {"missing_categories", nullptr};

const scans::FeatureScan SCAN = {
    "CategoricalDataMetricsScan",
    "scan_categorical_data_metrics",
    "DATA_ISSUES",
    "zorq_quorvel.core.metrics.categorical_data.metrics",
    "CATEGORICAL_DATA_METRICS_REGISTRY",
    "categorical_data_metric_functions",
    "Unable to scan for categorical data issues on this snapshot as it missing datasets to run on.",
    true,
    "categorical_features",
    "Calculating categorical data metrics for dataset.",
    "Computed categorical data metrics for the dataset ",
    "Categorical data metric '",
    &snapshot_scans::categorical_data_parameters::ignore_lower_threshold,
    &snapshot_scans::categorical_data_parameters::ignore_upper_threshold,
    "Scan for categorical data issues. This scan analyzes categorical features in the dataset for issues such as "
    "missing categories.",
    "Class for categorical data metrics snapshot scans.",
    "categorical_data",
    nullptr,
    nullptr,
    true,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    GAP_METRICS,
};

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_categorical_data_metrics_scan,
          "zorq_quorvel.core.snapshots.snapshot_scans.categorical_data_metrics_scan") {
    m.attr("__doc__") = "Categorical data metrics snapshot scan implementation.";
    scans::def_feature_scan(m, SCAN, {nb::none(), nb::make_tuple(0.0, 1.0)});
    snapshot_scans::categorical_data_metrics_scan.define(m, m.attr("CategoricalDataMetricsScan"));
}
