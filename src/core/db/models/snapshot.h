// zorq_quorvel.core.db.models.snapshot as C++: its table classes.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule snapshot_module{"zorq_quorvel.core.db.models.snapshot"};
inline ModuleObject snapshot_table{snapshot_module, "Snapshot"};

}  // namespace zq::store
