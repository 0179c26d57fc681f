// zorq_quorvel.core.db.models.contributor as C++: its table classes.
#pragma once

#include "host/host.h"

namespace zq::store {

inline constexpr PackageModule contributor_module{"zorq_quorvel.core.db.models.contributor"};
inline ModuleObject contributor_table{contributor_module, "Contributor"};

}  // namespace zq::store
