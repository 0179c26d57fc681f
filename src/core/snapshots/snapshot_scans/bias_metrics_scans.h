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
inline constexpr ScanParameter thresholds{
    "thresholds", "Optional[Dict[str, Tuple[float, float]]]", ScanDefault::None,
    "map of bias metric name to its (lower, upper) interval for |privileged - unprivileged|;\n"
    "None (or a metric left out): (0.0, 0.1) for every metric, the lower side ignored, so a\n"
    "difference between the groups above 0.1 is an issue"};
inline constexpr const ScanParameter &ignore_lower_threshold = shared_parameters::lower_ignored;
inline constexpr const ScanParameter &ignore_upper_threshold = shared_parameters::upper_tested;
inline constexpr ScanParameters<5> all = {&thresholds, &ignore_lower_threshold, &ignore_upper_threshold,
                                          &shared_parameters::metric_filter, &shared_parameters::issue_storage_limit};
}  // namespace bias_parameters

}  // namespace zq::snapshot_scans
