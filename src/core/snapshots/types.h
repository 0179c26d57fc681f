// zorq_quorvel.core.snapshots.types as C++: the kinds of snapshot scan.
#pragma once

#include "host/host.h"

namespace zq::snapshots {

inline constexpr PackageModule scan_types_module{"zorq_quorvel.core.snapshots.types"};
inline ModuleObject snapshot_scan_type_enum{scan_types_module, "SnapshotScanType"};

}  // namespace zq::snapshots
