// zorq_quorvel.core.snapshots.snapshot_scans.accuracy_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule accuracy_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.accuracy_scans"};
inline ModuleObject accuracy_metric_scan{accuracy_scans_module, "AccuracyMetricScan"};

}  // namespace zq::snapshot_scans
