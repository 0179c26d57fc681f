// Module zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans: the sparsity scan.
#include "core/snapshots/snapshot_scans/pending_scan.h"

using namespace zq;

ZQ_MODULE(init_core_snapshots_snapshot_scans_sparsity_scans, "zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans") {
    scans::bind_scan_names(m);
    scans::def_pending_scan(m, {"SparsityScan", "scan_sparsity", "SPARSITY", "sparsity"});
}
