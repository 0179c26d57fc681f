// zorq_quorvel.core.snapshots.snapshot_scans.categorical_data_metrics_scan as C++: what its top level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule categorical_data_metrics_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.categorical_data_metrics_scan"};
inline ModuleObject categorical_data_metrics_scan{categorical_data_metrics_scan_module, "CategoricalDataMetricsScan"};

// The sides the categorical data scan tests by default; its other parameters are
// those every per-feature metric scan takes (per_feature_support.h).
namespace categorical_data_parameters {
inline constexpr const ScanParameter &ignore_lower_threshold = shared_parameters::lower_ignored;
inline constexpr const ScanParameter &ignore_upper_threshold = shared_parameters::upper_tested;
}  // namespace categorical_data_parameters

}  // namespace zq::snapshot_scans
