// The Snapshot class of zorq_quorvel.core.snapshots.snapshots, for the modules
// the snapshots module itself stands on. The snapshots module includes the
// header of every scan, so the scan frame cannot include a header of the
// snapshots module without closing a circle; it reads the class from here,
// and the snapshots module's init defines it.
#pragma once

#include "host/host.h"

namespace zq::snapshots {

inline constexpr PackageModule snapshots_module{"zorq_quorvel.core.snapshots.snapshots"};
// Snapshot: a dataset, an optional comparison dataset and a model of a project
inline ModuleObject snapshot_class{snapshots_module, "Snapshot"};

}  // namespace zq::snapshots
