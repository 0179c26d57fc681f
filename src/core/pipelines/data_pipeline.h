// zorq_quorvel.core.pipelines.data_pipeline as C++: the baseline pipeline of
// a bias investigation.
#pragma once

#include "host/host.h"

namespace zq::pipelines {

inline constexpr PackageModule data_pipeline_module{"zorq_quorvel.core.pipelines.data_pipeline"};
inline ModuleObject data_pipeline_class{data_pipeline_module, "DataPipeline"};

}  // namespace zq::pipelines
