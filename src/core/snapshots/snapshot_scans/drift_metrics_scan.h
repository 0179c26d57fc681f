// zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan as C++: what its top
// level defines for other modules (its measures' defaults are declared in
// drift_defaults_support.h, below the threshold test that reads them).
#pragma once

#include "core/snapshots/snapshot_scans/drift_defaults_support.h"
#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline ModuleObject drift_metric_scan{drift_metrics_scan_module, "DriftMetricScan"};
inline ModuleObject target_drift_metric_scan{drift_metrics_scan_module, "TargetDriftMetricScan"};

// The parameters of the feature and target drift scans (the target drift
// scan takes no `features`), as scan_drift_metrics and
// scan_target_drift_metrics, the classes' execute and help() name them.
namespace drift_parameters {
inline constexpr const ScanParameter &thresholds = shared_parameters::metric_thresholds;
inline constexpr ScanParameter drift_measures{"drift_measures", "Optional[List[str]]", ScanDefault::None};
inline constexpr ScanParameter ignore_lower_threshold{"ignore_lower_threshold", "bool", ScanDefault::True};
inline constexpr ScanParameter ignore_upper_threshold{"ignore_upper_threshold", "bool", ScanDefault::False};
inline constexpr const ScanParameter &features = shared_parameters::feature_list;
inline constexpr const ScanParameter &issue_storage_limit = shared_parameters::issue_storage_limit;
inline constexpr const ScanParameter &sample_rows = shared_parameters::sample_rows;
// scan_drift_metrics' and DriftMetricScan.execute's
inline constexpr ScanParameters<7> feature_drift = {&thresholds, &drift_measures, &ignore_lower_threshold,
                                                    &ignore_upper_threshold, &features, &issue_storage_limit,
                                                    &sample_rows};
// scan_target_drift_metrics' and TargetDriftMetricScan.execute's
inline constexpr ScanParameters<6> target_drift = {&thresholds, &drift_measures, &ignore_lower_threshold,
                                                   &ignore_upper_threshold, &issue_storage_limit, &sample_rows};
}  // namespace drift_parameters

}  // namespace zq::snapshot_scans
