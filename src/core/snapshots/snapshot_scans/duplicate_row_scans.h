// zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule duplicate_row_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans"};
inline ModuleObject dataset_duplicate_row_scan{duplicate_row_scans_module, "DatasetDuplicateRowScan"};

// The duplicate row scan's parameters: scan_duplicate_rows also takes the
// issue limit, which the class's execute leaves to its further keywords.
namespace duplicate_row_parameters {
inline constexpr ScanParameters<2> method = {&shared_parameters::feature_names, &shared_parameters::issue_storage_limit};
inline constexpr ScanParameters<1> execute = {&shared_parameters::feature_names};
}  // namespace duplicate_row_parameters

}  // namespace zq::snapshot_scans
