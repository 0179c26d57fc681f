// zorq_quorvel.engine.interfaces.runners.abstract_runner as C++: the interfaces of the test runners.
#pragma once

#include "host/host.h"

namespace zq::runners {

inline constexpr PackageModule abstract_runner_module{"zorq_quorvel.engine.interfaces.runners.abstract_runner"};
// ContextAwareAbstractRunner: the abstract base of the runners of test configurations against captured objects
inline ModuleObject context_aware_runner_class{abstract_runner_module, "ContextAwareAbstractRunner"};

}  // namespace zq::runners
