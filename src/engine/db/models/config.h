// zorq_quorvel.engine.db.models.config as C++: the store's configuration rows (the store's identity among them).
#pragma once

#include "host/host.h"

namespace zq::engine_store {

inline constexpr PackageModule config_module{"zorq_quorvel.engine.db.models.config"};
// Config
inline ModuleObject config_table{config_module, "Config"};

}  // namespace zq::engine_store
