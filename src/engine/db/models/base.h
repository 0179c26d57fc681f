// zorq_quorvel.engine.db.models.base as C++: the engine store's own declarative base, distinct from the core store's.
#pragma once

#include "host/host.h"

namespace zq::engine_store {

inline constexpr PackageModule base_module{"zorq_quorvel.engine.db.models.base"};
// Base: every table class of the engine store derives from it
inline ModuleObject declarative_base_class{base_module, "Base"};

}  // namespace zq::engine_store
