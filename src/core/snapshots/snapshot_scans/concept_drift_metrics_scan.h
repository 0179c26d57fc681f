// zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan as C++: what its top
// level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/drift_metrics_scan.h"
#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule concept_drift_metrics_scan_module{"zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan"};
inline ModuleObject concept_drift_metric_scan{concept_drift_metrics_scan_module, "ConceptDriftMetricScan"};

// The concept drift scan's parameters, as scan_concept_drift_metrics, the
// class's execute and help() name them.
namespace concept_drift_parameters {
inline constexpr const ScanParameter &thresholds = shared_parameters::metric_thresholds;
inline constexpr ScanParameter concept_drift_measures{"concept_drift_measures", "Optional[List[str]]",
                                                      ScanDefault::None};
inline constexpr ScanParameter ignore_lower_threshold{"ignore_lower_threshold", "bool", ScanDefault::True};
inline constexpr ScanParameter ignore_upper_threshold{"ignore_upper_threshold", "bool", ScanDefault::False};
inline constexpr ScanParameter number_of_bins{"number_of_bins", "int", ScanDefault::Integer, 10};
inline constexpr const ScanParameter &issue_storage_limit = shared_parameters::issue_storage_limit;
// scan_concept_drift_metrics takes the bins before the limit, the class's
// execute after it
inline constexpr const ScanParameter &sample_rows = drift_parameters::sample_rows;
inline constexpr ScanParameters<7> method = {&thresholds,          &concept_drift_measures, &ignore_lower_threshold,
                                             &ignore_upper_threshold, &number_of_bins,       &issue_storage_limit,
                                             &sample_rows};
inline constexpr ScanParameters<7> execute = {&thresholds,          &concept_drift_measures, &ignore_lower_threshold,
                                              &ignore_upper_threshold, &issue_storage_limit,  &number_of_bins,
                                              &sample_rows};
}  // namespace concept_drift_parameters

}  // namespace zq::snapshot_scans
