// Module zorq_quorvel.core.snapshot_stage: the stage and the status of a
// snapshot, shared by the snapshot objects and the snapshot table.
#include "host/host.h"

using namespace zq;

ZQ_MODULE(init_core_snapshot_stage, "zorq_quorvel.core.snapshot_stage") {
    from_import(m, "enum", {"Enum"});
    m.attr("SnapshotStage") = make_enum(m, "SnapshotStage", {{"PRE_PRODUCTION", nb::int_(0)}, {"PRODUCTION", nb::int_(1)}});
    m.attr("SnapshotStatus") = make_enum(m, "SnapshotStatus", {{"INITIAL", nb::int_(0)}, {"FINAL", nb::int_(1)}});
}
