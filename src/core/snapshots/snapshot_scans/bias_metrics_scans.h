// zorq_quorvel.core.snapshots.snapshot_scans.bias_metrics_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule bias_metrics_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.bias_metrics_scans"};
inline ModuleObject bias_metric_scan{bias_metrics_scans_module, "BiasMetricScan"};

// The bias scan's parameters, in the order scan_bias_metrics and the class's
// execute take them (the outcome labels come from the snapshot's bias
// parameters).
namespace bias_parameters {
// the interval of |privileged - unprivileged| of a metric the caller gives
// none, in the scan and its root-cause form (help() writes the lines of
// `thresholds` from it)
inline constexpr double default_lower = 0.0, default_upper = 0.1;
inline constexpr const ScanParameter &thresholds = shared_parameters::metric_thresholds;
inline constexpr const ScanParameter &ignore_lower_threshold = shared_parameters::lower_ignored;
inline constexpr const ScanParameter &ignore_upper_threshold = shared_parameters::upper_tested;
inline constexpr ScanParameters<6> all = {&thresholds, &ignore_lower_threshold, &ignore_upper_threshold,
                                          &shared_parameters::metric_filter, &shared_parameters::issue_storage_limit,
                                          &shared_parameters::sample_rows};
}  // namespace bias_parameters

}  // namespace zq::snapshot_scans
