// zorq_quorvel.core.db.models.base as C++: the declarative base of the core store: every table class derives from it and its metadata collects them.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule base_module{"zorq_quorvel.core.db.models.base"};
// Base
inline ModuleObject declarative_base_class{base_module, "Base"};

}  // namespace zq::store
