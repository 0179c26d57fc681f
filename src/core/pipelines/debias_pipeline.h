// zorq_quorvel.core.pipelines.debias_pipeline as C++: the module, which the
// automatic identify pipelines expose as their attribute `debias_pipeline`.
#pragma once

#include "host/host.h"

namespace zq::pipelines {

inline constexpr PackageModule debias_pipeline_module{"zorq_quorvel.core.pipelines.debias_pipeline"};

}  // namespace zq::pipelines
