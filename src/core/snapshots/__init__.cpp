// Package zorq_quorvel.core.snapshots: snapshots, their managers, their scans
// and the kinds of scan. The stage and status are bound before the snapshots
// module, which takes them from this package.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_snapshots, "zorq_quorvel.core.snapshots") {
    from_import(m, "zorq_quorvel.core.snapshots.embeddings_snapshots", {"EmbeddingsSnapshot", "EmbeddingsSnapshotManager"});
    from_import(m, "zorq_quorvel.core.snapshots.recommender_snapshots", {"RecommenderSnapshot", "RecommenderSnapshotManager"});
    from_import(m, "zorq_quorvel.core.snapshot_stage", {"SnapshotStage", "SnapshotStatus"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshots", {"Snapshot", "SnapshotManager"});
    from_import(m, "zorq_quorvel.core.snapshots.timeseries_snapshot", {"TimeseriesSnapshot", "TimeseriesSnapshotManager"});
    from_import(m, "zorq_quorvel.core.snapshots.types", {"SnapshotScanType"});
    set_all(m, {"SnapshotStage", "SnapshotStatus", "SnapshotManager", "Snapshot", "RecommenderSnapshotManager",
                "RecommenderSnapshot", "EmbeddingsSnapshotManager", "EmbeddingsSnapshot", "TimeseriesSnapshotManager",
                "TimeseriesSnapshot", "SnapshotScanType"});
}
