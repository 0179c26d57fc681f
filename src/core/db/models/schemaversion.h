// zorq_quorvel.core.db.models.schemaversion as C++: the legacy schema number of stores from before the migration table.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule schemaversion_module{"zorq_quorvel.core.db.models.schemaversion"};
// SchemaVersion
inline ModuleObject schema_version_table{schemaversion_module, "SchemaVersion"};

}  // namespace zq::store
