// zorq_quorvel.core.db.models.data as C++: its table classes.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule data_module{"zorq_quorvel.core.db.models.data"};
inline ModuleObject data_table{data_module, "Data"};
inline ModuleObject data_config_table{data_module, "DataConfig"};

}  // namespace zq::store
