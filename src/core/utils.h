// zorq_quorvel.core.utils as C++: the bias helpers other modules call.
#pragma once

#include "host/host.h"

namespace zq::core_utils {

inline constexpr PackageModule utils_module{"zorq_quorvel.core.utils"};
inline ModuleObject flag_biased_groups_function{utils_module, "flag_biased_groups"};

}  // namespace zq::core_utils
