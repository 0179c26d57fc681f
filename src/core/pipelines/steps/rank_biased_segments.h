// zorq_quorvel.core.pipelines.steps.rank_biased_segments as C++: the step ranking the segments by bias.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule rank_biased_segments_module{"zorq_quorvel.core.pipelines.steps.rank_biased_segments"};
inline ModuleObject rank_biased_segments_step_class{rank_biased_segments_module, "RankBiasedSegmentsStep"};

}  // namespace zq::steps
