// zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule duplicate_row_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans"};
inline ModuleObject dataset_duplicate_row_scan{duplicate_row_scans_module, "DatasetDuplicateRowScan"};

}  // namespace zq::snapshot_scans
