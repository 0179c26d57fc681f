// zorq_quorvel.core.snapshots.snapshot_scans.bias_metrics_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule bias_metrics_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.bias_metrics_scans"};
inline ModuleObject bias_metric_scan{bias_metrics_scans_module, "BiasMetricScan"};

}  // namespace zq::snapshot_scans
