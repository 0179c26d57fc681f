// zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule missing_data_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans"};
inline ModuleObject missing_data_scan{missing_data_scans_module, "MissingDataScan"};

}  // namespace zq::snapshot_scans
