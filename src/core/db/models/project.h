// zorq_quorvel.core.db.models.project as C++: its table classes.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule project_module{"zorq_quorvel.core.db.models.project"};
inline ModuleObject project_table{project_module, "Project"};

}  // namespace zq::store
