// Module zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans: the outlier scan.
#include "core/snapshots/snapshot_scans/pending_scan.h"

using namespace zq;

ZQ_MODULE(init_core_snapshots_snapshot_scans_outlier_scans, "zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans") {
    scans::bind_scan_names(m);
    scans::def_pending_scan(m, {"OutlierScan", "outlier_scan", "OUTLIER", "outlier"});
}
