// zorq_quorvel.core.snapshots.snapshot_scans.distribution_change_snapshot as C++: what its top level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule distribution_change_snapshot_module{"zorq_quorvel.core.snapshots.snapshot_scans.distribution_change_snapshot"};
inline ModuleObject distribution_change_metric_scan{distribution_change_snapshot_module, "DistributionChangeMetricScan"};

}  // namespace zq::snapshot_scans
