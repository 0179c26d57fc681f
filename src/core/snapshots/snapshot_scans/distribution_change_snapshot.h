// zorq_quorvel.core.snapshots.snapshot_scans.distribution_change_snapshot as C++: what its top level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule distribution_change_snapshot_module{"zorq_quorvel.core.snapshots.snapshot_scans.distribution_change_snapshot"};
inline ModuleObject distribution_change_metric_scan{distribution_change_snapshot_module, "DistributionChangeMetricScan"};

// The sides the distribution change scan tests by default; its other parameters are
// those every per-feature metric scan takes (per_feature_support.h).
namespace distribution_change_parameters {
// (both sides are tested: its p-values say a change on the lower side)
inline constexpr const ScanParameter &ignore_lower_threshold = shared_parameters::lower_tested;
inline constexpr const ScanParameter &ignore_upper_threshold = shared_parameters::upper_tested;
}  // namespace distribution_change_parameters

}  // namespace zq::snapshot_scans
