// zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule sparsity_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans"};
inline ModuleObject sparsity_scan{sparsity_scans_module, "SparsityScan"};

}  // namespace zq::snapshot_scans
