// zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule outlier_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans"};
inline ModuleObject outlier_scan{outlier_scans_module, "OutlierScan"};

// The outlier scan's parameters, in the order scan_outliers and the class's
// execute take them (DEFAULT_OUTLIER_THRESHOLD is the threshold's default).
namespace outlier_parameters {
inline constexpr ScanParameter threshold =
    annotated_in_method({"threshold", "float", ScanDefault::Real, 0, 3.0});
inline constexpr ScanParameters<2> all = {&threshold, &shared_parameters::feature_names};
}  // namespace outlier_parameters

}  // namespace zq::snapshot_scans
