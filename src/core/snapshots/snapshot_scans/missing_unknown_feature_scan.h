// zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan as C++: what its top
// level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule missing_unknown_feature_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan"};
inline ModuleObject missing_unknown_feature_category_scan{missing_unknown_feature_scan_module, "MissingUnknownFeatureCategoryScan"};

// The missing and unknown category scan's parameter, as
// unknown_missing_categories_scan and the class's execute take it.
namespace missing_unknown_category_parameters {
inline constexpr ScanParameters<1> all = {&shared_parameters::feature_names};
}  // namespace missing_unknown_category_parameters

}  // namespace zq::snapshot_scans
