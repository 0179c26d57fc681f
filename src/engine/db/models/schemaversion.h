// zorq_quorvel.engine.db.models.schemaversion as C++: the schema versions this database went through.
#pragma once

#include "host/host.h"

namespace zq::engine_store {

inline constexpr PackageModule schemaversion_module{"zorq_quorvel.engine.db.models.schemaversion"};
// SchemaVersion
inline ModuleObject schema_version_table{schemaversion_module, "SchemaVersion"};

}  // namespace zq::engine_store
