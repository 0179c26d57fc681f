// Module zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan: the
// scan that checks single columns of a snapshot's dataset for mixed data
// types and formats.
//
// Both sides are tested by default, with an interval per check that holds
// the values of a clean column: a column whose entries come in more than one
// date format (entries that are no date count as one format of their own) is
// reported. A missing value is no date format: the count is made on the
// values present, so that a text column with gaps is not two formats. The descriptive checks (shares,
// capitalisation, separators, encoding, uniqueness, UUIDs) describe clean
// columns too (title-case categories, time stamps with several separators,
// numbers that are no text), so they keep (0.0, 1.0) and report nothing
// unless the caller narrows their intervals. Without a feature list the scan
// checks the text columns of the dataset's features.
//
// The checks read each column's values regardless of their order, so every
// back end hands them its counted values: each column's distinct values with
// the rows holding each (pandas' value counts; on Spark one grouped count of
// every column's values over every row), which the built-in checks read as
// they are. A back end that keeps its rows elsewhere hands over a bounded
// number of distinct values per column and tallies a column of more values
// where it holds them (the checks' tallies, parts that add up). A check the
// user registered is handed the column's rows: on such a back end the scan
// then reads every row in this process.
#include "core/snapshots/snapshot_scans/mixed_datatypes_scan.h"
#include "core/metrics/mixed_datatypes/metrics.h"
#include "core/snapshots/snapshot_scans/per_feature_support.h"

#include <limits>

using namespace zq;

namespace {

const char *const PRESENT_ONLY[] = {"count_date_string_formats", nullptr};

nb::object from_counted(nb::handle metric_function, const primitives::CountedColumn &column) {
    return metrics::builtin_check_of_counts(metric_function, column.values, column.counts);
}

bool reads_counts(nb::handle metric_function) { return metrics::is_builtin_check(metric_function); }

// The tally of the selected built-in checks (the date formats over the values
// present, as the scan hands that check the column without its missing values).
nb::object tally(nb::handle metric_functions) {
    nb::list names, present;
    for (nb::handle metric_function : metric_functions)
        if (metrics::is_builtin_check(metric_function)) names.append(scans::metric_name(metric_function));
    for (const char *const *name = PRESENT_ONLY; *name != nullptr; ++name) present.append(nb::str(*name));
    if (py_len(names) == 0) return nb::none();
    return imp("functools.partial")(metrics::mixed_datatypes_tally.get(), names, present);
}

nb::object from_parts(nb::handle metric_function, const primitives::CountedColumn &column) {
    return metrics::builtin_check_of_tallies(metric_function, column.parts, column.text);
}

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
    &snapshot_scans::mixed_datatypes_parameters::ignore_lower_threshold,
    &snapshot_scans::mixed_datatypes_parameters::ignore_upper_threshold,
    "Scan for mixed datatypes issues. This scans the base dataset (more specifically the validation samples of the "
    "dataset) for issues where the value of the specified accuracy metrics are below and/or above the specified "
    "thresholds.",
    "Class for mixed datatypes metrics snapshot scans.",
    "mixed_datatypes",
    nullptr,
    PRESENT_ONLY,
    false,
    nullptr,
    &from_counted,
    &reads_counts,
    &tally,
    &from_parts,
};

nb::dict default_intervals() {
    nb::dict intervals;
    intervals["count_date_string_formats"] = nb::make_tuple(0, 1);
    // time stamps and free text use several separators in every row
    intervals["different_separators_count"] = nb::make_tuple(0.0, std::numeric_limits<double>::infinity());
    return intervals;
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_mixed_datatypes_scan,
          "zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan") {
    m.attr("__doc__") = "Mixed datatypes metric snapshot scan implementation.";
    nb::dict intervals = default_intervals();
    m.attr("DEFAULT_THRESHOLDS") = intervals;
    scans::def_feature_scan(m, SCAN, {intervals, nb::make_tuple(0.0, 1.0)});
    snapshot_scans::mixed_datatypes_metric_scan.define(m, m.attr("MixedDatatypesMetricScan"));
}
