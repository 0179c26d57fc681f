// Module zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans: the duplicate-row scan.
#include "core/snapshots/snapshot_scans/pending_scan.h"

using namespace zq;

ZQ_MODULE(init_core_snapshots_snapshot_scans_duplicate_row_scans, "zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans") {
    scans::bind_scan_names(m);
    scans::def_pending_scan(m, {"DatasetDuplicateRowScan", "scan_duplicate_rows", "DUPLICATE_ROWS", "duplicate row"});
}
