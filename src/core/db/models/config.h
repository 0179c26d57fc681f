// zorq_quorvel.core.db.models.config as C++: the store identity table.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule config_module{"zorq_quorvel.core.db.models.config"};
// Config
inline ModuleObject config_table{config_module, "Config"};

}  // namespace zq::store
