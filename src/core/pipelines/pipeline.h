// zorq_quorvel.core.pipelines.pipeline as C++: the pipeline class and its states.
#pragma once

#include "host/host.h"

namespace zq::pipelines {

inline constexpr PackageModule pipeline_module{"zorq_quorvel.core.pipelines.pipeline"};
inline ModuleObject pipeline_class{pipeline_module, "Pipeline"};
inline ModuleObject pipeline_state_enum{pipeline_module, "PipelineState"};

}  // namespace zq::pipelines
