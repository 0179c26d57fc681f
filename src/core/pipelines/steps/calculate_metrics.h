// zorq_quorvel.core.pipelines.steps.calculate_metrics as C++: the metrics step.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule calculate_metrics_module{"zorq_quorvel.core.pipelines.steps.calculate_metrics"};
inline ModuleObject calculate_metrics_step_class{calculate_metrics_module, "CalculateMetricsStep"};

}  // namespace zq::steps
