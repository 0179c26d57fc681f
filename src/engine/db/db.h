// zorq_quorvel.engine.db.db as C++: the connection of the engine to its local
// database.
#pragma once

#include "host/host.h"
#include "host/sql_store.h"

namespace zq::engine_store {

inline constexpr PackageModule db_module{"zorq_quorvel.engine.db.db"};

// How the engine store names itself in its messages, and its StoreError class.
inline constexpr sql_store::StoreNames engine_store_names{"engine store", "ZORQ_DSN"};
inline ModuleObject store_error_class{db_module, "StoreError"};

// get_session(): a session of the thread-scoped registry; the first call of
// the process migrates the database. The module's state (_dsn, _engine,
// _scoped_session, __migrated, get_scoped_session, migrate) is read from the
// module object at each call.
nb::object get_session();

}  // namespace zq::engine_store
