// zorq_quorvel.core.pipelines.steps.resampling as C++: the resampling steps.
#pragma once

#include "host/host.h"

namespace zq::steps {

// Declares the Python module name and three step classes as inline objects, so every source file
// that includes the header shares one ModuleObject per class.
inline constexpr PackageModule resampling_module{"zorq_quorvel.core.pipelines.steps.resampling"};
inline ModuleObject resample_biased_segments_step_class{resampling_module, "ResampleBiasedSegmentsStep"};
inline ModuleObject resample_unbiased_segments_step_class{resampling_module, "ResampleUnbiasedSegmentsStep"};
inline ModuleObject resample_custom_segments_step_class{resampling_module, "ResampleCustomSegmentsStep"};

}  // namespace zq::steps
