// zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans as C++: what its top level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule leakage_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans"};
inline ModuleObject target_leakage_scan{leakage_scans_module, "TargetLeakageScan"};
inline ModuleObject demographic_leakage_scan{leakage_scans_module, "DemographicLeakageScan"};

}  // namespace zq::snapshot_scans
