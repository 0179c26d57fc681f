// zorq_quorvel.core.db.handlers as C++: the store's persistence handlers.
#pragma once

#include "host/host.h"

namespace zq::db_handlers {

inline constexpr PackageModule handlers_module{"zorq_quorvel.core.db.handlers"};

// register_db_handlers(): subscribes the handlers to their events (a second
// call adds nothing).
void register_db_handlers();

}  // namespace zq::db_handlers
