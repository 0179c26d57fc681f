// zorq_quorvel.engine.db.models.migration as C++: the migration files applied to this database.
#pragma once

#include "host/host.h"

namespace zq::engine_store {

inline constexpr PackageModule migration_module{"zorq_quorvel.engine.db.models.migration"};
// Migration
inline ModuleObject migration_table{migration_module, "Migration"};

}  // namespace zq::engine_store
