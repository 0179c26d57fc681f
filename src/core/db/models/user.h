// zorq_quorvel.core.db.models.user as C++: its table classes.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule user_module{"zorq_quorvel.core.db.models.user"};
inline ModuleObject user_table{user_module, "User"};

}  // namespace zq::store
