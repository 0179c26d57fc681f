// zorq_quorvel.core.snapshots.snapshot_scans.accuracy_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule accuracy_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.accuracy_scans"};
inline ModuleObject accuracy_metric_scan{accuracy_scans_module, "AccuracyMetricScan"};

// The accuracy scan's parameters, in the order scan_accuracy_metrics and the
// class's execute take them.
namespace accuracy_parameters {
// the interval of a metric the caller gives none (help() writes the line of
// `thresholds` from it)
inline constexpr double default_lower = 0.5, default_upper = 1.0;
inline constexpr const ScanParameter &thresholds = shared_parameters::metric_thresholds;
inline constexpr const ScanParameter &ignore_lower_threshold = shared_parameters::lower_tested;
inline constexpr const ScanParameter &ignore_upper_threshold = shared_parameters::upper_ignored;
inline constexpr ScanParameters<7> all = {
    &thresholds, &ignore_lower_threshold, &ignore_upper_threshold, &shared_parameters::metric_filter,
    &shared_parameters::positive_outcome_label, &shared_parameters::negative_outcome_label,
    &shared_parameters::issue_storage_limit};
}  // namespace accuracy_parameters

}  // namespace zq::snapshot_scans
