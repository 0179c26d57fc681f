// Module zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan: the feature and target drift scans.
#include "core/snapshots/snapshot_scans/pending_scan.h"

using namespace zq;

ZQ_MODULE(init_core_snapshots_snapshot_scans_drift_metrics_scan, "zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan") {
    scans::bind_scan_names(m);
    scans::def_pending_scan(m, {"DriftMetricScan", "scan_drift_metrics", "ACCURACY_METRICS", "feature drift"});
    scans::def_pending_scan(m, {"TargetDriftMetricScan", "scan_target_drift_metrics", "DRIFT_METRICS", "target drift"});
}
