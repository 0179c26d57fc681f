// Module zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans: the missing-data scan.
#include "core/snapshots/snapshot_scans/pending_scan.h"

using namespace zq;

ZQ_MODULE(init_core_snapshots_snapshot_scans_missing_data_scans, "zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans") {
    scans::bind_scan_names(m);
    scans::def_pending_scan(m, {"MissingDataScan", "scan_missing_data", "MISSING_DATA", "missing data"});
}
