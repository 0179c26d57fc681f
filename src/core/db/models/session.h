// zorq_quorvel.core.db.models.session as C++: the one way into the core store.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule session_module{"zorq_quorvel.core.db.models.session"};

// get_session(): the thread-scoped session registry; the first call of the
// process migrates the store. The module's state (_dsn, _engine, _Session,
// __migrated) is read from the module object at each call.
nb::object get_session();
// get_engine(): the store's engine, made on first use.
nb::object get_engine();

}  // namespace zq::store
