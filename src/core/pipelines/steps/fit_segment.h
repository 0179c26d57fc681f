// zorq_quorvel.core.pipelines.steps.fit_segment as C++: the step fitting one model per segment.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule fit_segment_module{"zorq_quorvel.core.pipelines.steps.fit_segment"};
inline ModuleObject fit_segment_step_class{fit_segment_module, "FitSegmentStep"};

}  // namespace zq::steps
