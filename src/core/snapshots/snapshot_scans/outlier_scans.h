// zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule outlier_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans"};
inline ModuleObject outlier_scan{outlier_scans_module, "OutlierScan"};

}  // namespace zq::snapshot_scans
