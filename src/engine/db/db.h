// zorq_quorvel.engine.db.db as C++: the connection of the engine to its local
// database.
#pragma once

#include "engine/db/store_support.h"
#include "host/host.h"

namespace zq::engine_store {

// get_session(): a session of the thread-scoped registry; the first call of
// the process migrates the database. The module's state (_dsn, _engine,
// _scoped_session, __migrated) and its migration step (migrate, which tests
// replace) are read from the module object at each call.
nb::object get_session();

}  // namespace zq::engine_store
