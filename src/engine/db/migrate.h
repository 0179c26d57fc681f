// zorq_quorvel.engine.db.migrate as C++: brings an engine database to the current schema.
#pragma once

#include "host/host.h"

namespace zq::engine_store {

inline constexpr PackageModule migrate_module{"zorq_quorvel.engine.db.migrate"};
// migrate(engine, SessionClass): creates the tables and applies the pending migration files
inline ModuleObject migrate_function{migrate_module, "migrate"};

}  // namespace zq::engine_store
