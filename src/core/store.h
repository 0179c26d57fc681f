// zorq_quorvel.core.store as C++: the values shared by a pipeline's steps.
#pragma once

#include "host/host.h"

namespace zq::pipeline_store {

inline constexpr PackageModule store_module{"zorq_quorvel.core.store"};
inline ModuleObject store_class{store_module, "Store"};

}  // namespace zq::pipeline_store
