// zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan as C++: what its top level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule mixed_datatypes_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.mixed_datatypes_scan"};
inline ModuleObject mixed_datatypes_metric_scan{mixed_datatypes_scan_module, "MixedDatatypesMetricScan"};

// The sides the mixed data types scan tests by default; its other parameters are
// those every per-feature metric scan takes (per_feature_support.h).
namespace mixed_datatypes_parameters {
inline constexpr const ScanParameter &ignore_lower_threshold = shared_parameters::lower_tested;
inline constexpr const ScanParameter &ignore_upper_threshold = shared_parameters::upper_tested;
// scan_mixed_datatypes ignores the lower side by default, the class's
// execute tests it
inline constexpr const ScanParameter &method_ignore_lower_threshold = shared_parameters::lower_ignored;
}  // namespace mixed_datatypes_parameters

}  // namespace zq::snapshot_scans
