// Module zorq_quorvel.core.snapshot_stage: the stage and the status of a
// snapshot, shared by the snapshot objects and the snapshot table.
#include "core/snapshot_stage.h"
#include "host/host.h"

using namespace zq;

ZQ_MODULE(init_core_snapshot_stage, "zorq_quorvel.core.snapshot_stage") {
    from_import(m, "enum", {"Enum"});
    snapshot_stage::snapshot_stage_enum.define(m, make_enum(m, "SnapshotStage", {{"PRE_PRODUCTION", nb::int_(0)}, {"PRODUCTION", nb::int_(1)}}));
    snapshot_stage::snapshot_status_enum.define(m, make_enum(m, "SnapshotStatus", {{"INITIAL", nb::int_(0)}, {"FINAL", nb::int_(1)}}));
}
