// zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan as C++: what its top level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule mixed_datatypes_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan"};
inline ModuleObject mixed_datatypes_metric_scan{mixed_datatypes_scan_module, "MixedDatatypesMetricScan"};

}  // namespace zq::snapshot_scans
