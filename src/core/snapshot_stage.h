// zorq_quorvel.core.snapshot_stage as C++: a snapshot's stage and status.
#pragma once

#include "host/host.h"

namespace zq::snapshot_stage {

inline constexpr PackageModule snapshot_stage_module{"zorq_quorvel.core.snapshot_stage"};
inline ModuleObject snapshot_stage_enum{snapshot_stage_module, "SnapshotStage"};
inline ModuleObject snapshot_status_enum{snapshot_stage_module, "SnapshotStatus"};

}  // namespace zq::snapshot_stage
