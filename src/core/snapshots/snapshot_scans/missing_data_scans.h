// zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule missing_data_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans"};
inline ModuleObject missing_data_scan{missing_data_scans_module, "MissingDataScan"};

// The missing data scan's parameters. scan_missing_data's default threshold
// is its own; the class's execute (and DEFAULT_MISSING_THRESHOLD) keeps another.
namespace missing_data_parameters {
inline constexpr ScanParameter threshold{"threshold", "float", ScanDefault::Real, 0, 0.6};
inline constexpr ScanParameter method_threshold =
    annotated_in_method({"threshold", "float", ScanDefault::Real, 0, 0.9});
inline constexpr ScanParameters<2> method = {&method_threshold, &shared_parameters::feature_names};
inline constexpr ScanParameters<2> execute = {&threshold, &shared_parameters::feature_names};
}  // namespace missing_data_parameters

}  // namespace zq::snapshot_scans
