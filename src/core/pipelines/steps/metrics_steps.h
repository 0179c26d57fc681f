// zorq_quorvel.core.pipelines.steps.metrics_steps as C++: the repaired-metrics and change-statistics steps.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule metrics_steps_module{"zorq_quorvel.core.pipelines.steps.metrics_steps"};
inline ModuleObject repaired_metrics_step_class{metrics_steps_module, "CalculateRepairedMetricsStep"};
inline ModuleObject change_stats_step_class{metrics_steps_module, "CalculatePipelineChangeStatsStep"};

}  // namespace zq::steps
