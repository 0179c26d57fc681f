// Module zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan: the missing and unknown category scan.
#include "core/snapshots/snapshot_scans/pending_scan.h"

using namespace zq;

ZQ_MODULE(init_core_snapshots_snapshot_scans_missing_unknown_feature_scan, "zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan") {
    scans::bind_scan_names(m);
    scans::def_pending_scan(m, {"MissingUnknownFeatureCategoryScan", "missing_or_unknown_feature_category", "MISSING_DATA", "missing or unknown category"});
}
