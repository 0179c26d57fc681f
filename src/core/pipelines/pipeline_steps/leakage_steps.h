// zorq_quorvel.core.pipelines.pipeline_steps.leakage_steps as C++: the
// leakage steps that measure with custom metrics.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule leakage_steps_module{"zorq_quorvel.core.pipelines.pipeline_steps.leakage_steps"};
inline ModuleObject target_custom_metric_leakage_step_class{leakage_steps_module, "TargetCustomMetricLeakageStep"};
inline ModuleObject demographic_custom_metric_leakage_step_class{leakage_steps_module,
                                                                 "DemographicCustomMetricLeakageStep"};

}  // namespace zq::steps
