// zorq_quorvel.core.db.models.session as C++: the one way into the core store.
#pragma once

#include "host/host.h"
#include "core/db/sql_store_support/sql_store.h"

namespace zq::store {

inline constexpr PackageModule session_module{"zorq_quorvel.core.db.models.session"};

// How the core store names itself in its messages, and its StoreError class.
inline constexpr sql_store::StoreNames core_store_names{"core store", "ZORQ_QUORVEL_DSN"};
inline ModuleObject store_error_class{session_module, "StoreError"};

// get_session(): the thread-scoped session registry; the first call of the
// process migrates the store. The module's state (_dsn, _engine, _Session,
// __migrated) is read from the module object at each call.
nb::object get_session();
// get_engine(): the store's engine, made on first use.
nb::object get_engine();

}  // namespace zq::store
