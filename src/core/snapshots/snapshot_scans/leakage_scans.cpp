// Module zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans: the target and demographic leakage scans.
#include "core/snapshots/snapshot_scans/pending_scan.h"

using namespace zq;

ZQ_MODULE(init_core_snapshots_snapshot_scans_leakage_scans, "zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans") {
    scans::bind_scan_names(m);
    scans::def_pending_scan(m, {"DemographicLeakageScan", "scan_demographic_leakage", "LEAKAGE_SOURCES", "demographic leakage"});
    scans::def_pending_scan(m, {"TargetLeakageScan", "scan_target_leakage", "LEAKAGE_SOURCES", "target leakage"});
}
