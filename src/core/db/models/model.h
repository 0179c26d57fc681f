// zorq_quorvel.core.db.models.model as C++: its table classes.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule model_module{"zorq_quorvel.core.db.models.model"};
inline ModuleObject model_table{model_module, "Model"};

}  // namespace zq::store
