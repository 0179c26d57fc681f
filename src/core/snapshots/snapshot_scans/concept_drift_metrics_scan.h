// zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan as C++: what its top
// level defines for other modules.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule concept_drift_metrics_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan"};
inline ModuleObject concept_drift_metric_scan{concept_drift_metrics_scan_module, "ConceptDriftMetricScan"};

}  // namespace zq::snapshot_scans
