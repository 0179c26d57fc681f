// zorq_quorvel.core.db.models.migration as C++: the migration files applied to this database.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule migration_module{"zorq_quorvel.core.db.models.migration"};
// Migration
inline ModuleObject migration_table{migration_module, "Migration"};

}  // namespace zq::store
