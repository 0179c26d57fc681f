// zorq_quorvel.engine.implementations.runners.zorq_test_runner as C++: the runner of test configurations.
#pragma once

#include "host/host.h"

namespace zq::runners {

inline constexpr PackageModule zorq_test_runner_module{"zorq_quorvel.engine.implementations.runners.zorq_test_runner"};
// ZorqV1ContextAwareRunner: runs test configurations against the objects of one scan
inline ModuleObject zorq_test_runner_class{zorq_test_runner_module, "ZorqV1ContextAwareRunner"};

}  // namespace zq::runners
