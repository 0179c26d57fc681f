// zorq_quorvel.core.pipelines.steps.binning as C++: the binning step.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule binning_module{"zorq_quorvel.core.pipelines.steps.binning"};
inline ModuleObject binning_step_class{binning_module, "BinningStep"};

}  // namespace zq::steps
