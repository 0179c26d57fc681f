// zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan as C++: what its top
// level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule missing_unknown_feature_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan"};
inline ModuleObject missing_unknown_feature_category_scan{missing_unknown_feature_scan_module, "MissingUnknownFeatureCategoryScan"};

}  // namespace zq::snapshot_scans
