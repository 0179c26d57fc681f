// zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans as C++: what its top level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule leakage_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans"};
inline ModuleObject target_leakage_scan{leakage_scans_module, "TargetLeakageScan"};
inline ModuleObject demographic_leakage_scan{leakage_scans_module, "DemographicLeakageScan"};

// The leakage scans' parameters: the threshold, the four correlation
// measures by the kinds of columns they relate, and the issue limit, in the
// order scan_target_leakage, scan_demographic_leakage and the classes'
// execute take them. The leakage and bias-source pipelines' scans take them
// by the same declarations.
namespace leakage_parameters {
inline constexpr ScanParameter leakage_threshold{"leakage_threshold", "float", ScanDefault::Real, 0, 0.9};
inline constexpr ScanParameter continuous_continuous_measure{
    "continuous_continuous_measure", "str", ScanDefault::Text, 0, 0, "pearsons"};
inline constexpr ScanParameter categorical_categorical_measure{
    "categorical_categorical_measure", "str", ScanDefault::Text, 0, 0, "cramersv"};
inline constexpr ScanParameter categorical_continuous_measure{
    "categorical_continuous_measure", "str", ScanDefault::Text, 0, 0, "rankbiserial"};
inline constexpr ScanParameter binary_continuous_measure{
    "binary_continuous_measure", "str", ScanDefault::Text, 0, 0, "pointbiserial"};
// the fewest rows of a group (scan_target_leakage_comparison, scan_bias_sources)
inline constexpr ScanParameter minimum_segment_size{"minimum_segment_size", "int | None", ScanDefault::None};
// the four, continuous/continuous, categorical/categorical,
// categorical/continuous, binary/continuous
inline constexpr ScanParameters<4> measures = {&continuous_continuous_measure, &categorical_categorical_measure,
                                               &categorical_continuous_measure, &binary_continuous_measure};
inline constexpr ScanParameters<6> all = {&leakage_threshold,
                                          &continuous_continuous_measure,
                                          &categorical_categorical_measure,
                                          &categorical_continuous_measure,
                                          &binary_continuous_measure,
                                          &shared_parameters::issue_storage_limit};
}  // namespace leakage_parameters

}  // namespace zq::snapshot_scans
