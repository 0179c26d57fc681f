// zorq_quorvel.core.snapshots.snapshot_scans.scan_results as C++: the record
// that every snapshot scan's execute returns.
#pragma once

#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule scan_results_module{"zorq_quorvel.core.snapshots.snapshot_scans.scan_results"};
// ScanResult(segments, issues, aggregate_issues, metrics)
inline ModuleObject scan_result_class{scan_results_module, "ScanResult"};

}  // namespace zq::snapshot_scans
