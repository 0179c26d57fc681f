// zorq_quorvel.engine.interfaces.rca.abstract_rca_runner as C++: the interface of the root-cause runners.
#pragma once

#include "host/host.h"

namespace zq::rca_interfaces {

inline constexpr PackageModule abstract_rca_runner_module{"zorq_quorvel.engine.interfaces.rca.abstract_rca_runner"};
// AbstractRCARunner: the abstract base of the walks of a root-cause plan
inline ModuleObject abstract_rca_runner_class{abstract_rca_runner_module, "AbstractRCARunner"};

}  // namespace zq::rca_interfaces
