// zorq_quorvel.core.snapshots.snapshot_scans.categorical_data_metrics_scan as C++: what its top level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule categorical_data_metrics_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.categorical_data_metrics_scan"};
inline ModuleObject categorical_data_metrics_scan{categorical_data_metrics_scan_module, "CategoricalDataMetricsScan"};

}  // namespace zq::snapshot_scans
