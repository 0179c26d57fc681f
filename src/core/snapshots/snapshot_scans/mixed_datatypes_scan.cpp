// Module zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan: the
// scan that checks single columns of a snapshot's dataset for mixed data
// types and formats.
//
// Both sides are tested by default, with an interval per check that holds
// the values of a clean column: more than one date format in a column, or
// entries that cannot be written as UTF-8, are reported. The descriptive
// checks (shares, capitalisation, separators, uniqueness, UUIDs) describe
// clean columns too (title-case categories, time stamps with several
// separators), so they keep (0.0, 1.0) and report nothing unless the caller
// narrows their intervals.
#include "core/snapshots/snapshot_scans/per_feature.h"

using namespace zq;

namespace {

const scans::FeatureScan SCAN = {
    "MixedDatatypesMetricScan",
    "scan_mixed_datatypes_metrics",
    "MIXED_DATATYPES",
    "zorq_quorvel.core.metrics.mixed_datatypes",
    "MIXED_DATATYPES_METRICS_REGISTRY",
    "mixed_datatypes_metric_functions",
    "Unable to scan for mixed datatypes issues on this snapshot as it missing datasets to run on.",
    false,
    "features",
    "Calculating mixed datatypes metrics for dataset.",
    "Computed mixed datatypes metrics for the dataset ",
    "Calculated drift measure '",
    false,
    false,
    "Scan for mixed datatypes issues. This scans the base dataset (more specifically the validation samples of the "
    "dataset) for issues where the value of the specified accuracy metrics are below and/or above the specified "
    "thresholds.",
    "Class for mixed datatypes metrics snapshot scans.",
};

nb::dict default_intervals() {
    nb::dict intervals;
    intervals["count_date_string_formats"] = nb::make_tuple(0, 1);
    intervals["check_utf_8_encoding"] = nb::make_tuple(1, 1);
    return intervals;
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_mixed_datatypes_scan,
          "zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan") {
    m.attr("__doc__") = "Mixed datatypes metric snapshot scan implementation.";
    nb::dict intervals = default_intervals();
    m.attr("DEFAULT_THRESHOLDS") = intervals;
    scans::def_feature_scan(m, SCAN, {intervals, nb::make_tuple(0.0, 1.0)});
}
