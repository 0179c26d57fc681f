// zorq_quorvel.core.pipelines.steps.profiler as C++: the segment profiler step.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule profiler_module{"zorq_quorvel.core.pipelines.steps.profiler"};
inline ModuleObject profiler_step_class{profiler_module, "ProfilerStep"};

}  // namespace zq::steps
