// zorq_quorvel.core.pipelines.steps.protected_stats as C++: the protected-attribute statistics step.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule protected_stats_module{"zorq_quorvel.core.pipelines.steps.protected_stats"};
inline ModuleObject protected_stats_step_class{protected_stats_module, "ProtectedStatsStep"};

}  // namespace zq::steps
