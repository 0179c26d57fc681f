// zorq_quorvel.engine.entities.rca_config.rca_config as C++: the root-cause plan, its pool entry and the test contexts.
#pragma once

#include "host/host.h"

namespace zq::rca_plan {

inline constexpr PackageModule rca_config_module{"zorq_quorvel.engine.entities.rca_config.rca_config"};
// ZorqTestContext: the context a root-cause test runs in
inline ModuleObject test_context_class{rca_config_module, "ZorqTestContext"};
// RCAConfig: the root-cause plan
inline ModuleObject rca_config_class{rca_config_module, "RCAConfig"};

}  // namespace zq::rca_plan
