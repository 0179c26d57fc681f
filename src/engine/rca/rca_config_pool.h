// zorq_quorvel.engine.rca.rca_config_pool as C++: the root-cause plans shipped with the package.
#pragma once

#include "host/host.h"

namespace zq::rca_plan {

inline constexpr PackageModule rca_config_pool_module{"zorq_quorvel.engine.rca.rca_config_pool"};
// RCAConfigTestPool: the shipped root-cause plans, looked up by test name
inline ModuleObject rca_config_pool_class{rca_config_pool_module, "RCAConfigTestPool"};

}  // namespace zq::rca_plan
