// zorq_quorvel.core.pipelines.debias_pipeline as C++: the module, which the
// automatic identify pipelines expose as their attribute `debias_pipeline`,
// and the step the source evaluation runs.
#pragma once

#include "host/host.h"

namespace zq::pipelines {

inline constexpr PackageModule debias_pipeline_module{"zorq_quorvel.core.pipelines.debias_pipeline"};
inline ModuleObject evaluate_sources_bias_step_class{debias_pipeline_module, "EvaluateSourcesBiasStep"};

}  // namespace zq::pipelines
