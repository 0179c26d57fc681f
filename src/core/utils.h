// zorq_quorvel.core.utils as C++: the bias helpers other modules call.
#pragma once

#include "host/host.h"

namespace zq::core_utils {

inline constexpr PackageModule utils_module{"zorq_quorvel.core.utils"};
inline ModuleObject flag_biased_groups_function{utils_module, "flag_biased_groups"};

// Why the package data folder is read from the module at each call.
inline constexpr const char *kSampleFolder = "the package data folder is a module attribute that tests point elsewhere";

}  // namespace zq::core_utils
