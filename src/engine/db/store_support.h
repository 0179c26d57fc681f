// How the engine store names itself in its messages, and its StoreError
// class: made by zorq_quorvel.engine.db.db, raised by the store's migration
// as well, which that module calls (so the migration reaches the class here,
// not through the store's module).
#pragma once

#include "host/host.h"
#include "core/db/sql_store_support/sql_store.h"

namespace zq::engine_store {

inline constexpr PackageModule db_module{"zorq_quorvel.engine.db.db"};

inline constexpr sql_store::StoreNames engine_store_names{"engine store", "ZORQ_DSN"};
inline ModuleObject store_error_class{db_module, "StoreError"};

}  // namespace zq::engine_store
