// zorq_quorvel.core.pipelines.steps.leakage as C++: the target and demographic leakage steps.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule leakage_module{"zorq_quorvel.core.pipelines.steps.leakage"};
inline ModuleObject target_leakage_step_class{leakage_module, "TargetLeakageStep"};
inline ModuleObject demographic_leakage_step_class{leakage_module, "DemographicLeakageStep"};

}  // namespace zq::steps
