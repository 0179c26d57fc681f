// Module zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan: the concept drift scan.
#include "core/snapshots/snapshot_scans/pending_scan.h"

using namespace zq;

ZQ_MODULE(init_core_snapshots_snapshot_scans_concept_drift_metrics_scan, "zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan") {
    scans::bind_scan_names(m);
    scans::def_pending_scan(m, {"ConceptDriftMetricScan", "scan_concept_drift_metrics", "DRIFT_METRICS", "concept drift"});
}
