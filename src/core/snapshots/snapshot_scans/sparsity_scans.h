// zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans as C++: what its top
// level defines for other modules.
#pragma once

#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "host/host.h"

namespace zq::snapshot_scans {

inline constexpr PackageModule sparsity_scans_module{"zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans"};
inline ModuleObject sparsity_scan{sparsity_scans_module, "SparsityScan"};

// The sparsity scan's parameter, as scan_sparsity and the class's execute
// take it.
namespace sparsity_parameters {
inline constexpr ScanParameter threshold =
    annotated_in_method({"threshold", "float", ScanDefault::Real, 0, 0.9});
inline constexpr ScanParameters<1> all = {&threshold};
}  // namespace sparsity_parameters

}  // namespace zq::snapshot_scans
