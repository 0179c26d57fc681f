// zorq_quorvel.engine.implementations.rca.zorq_rca_runner as C++: the walk of a root-cause plan along the lineage.
#pragma once

#include "host/host.h"

namespace zq::rca_steps {

inline constexpr PackageModule zorq_rca_runner_module{"zorq_quorvel.engine.implementations.rca.zorq_rca_runner"};
// ZorqLineageRCARunner: runs the tests of a root-cause plan in the contexts the lineage gives
inline ModuleObject zorq_rca_runner_class{zorq_rca_runner_module, "ZorqLineageRCARunner"};

}  // namespace zq::rca_steps
