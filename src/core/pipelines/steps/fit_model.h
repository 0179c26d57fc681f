// zorq_quorvel.core.pipelines.steps.fit_model as C++: the model-fitting steps.
#pragma once

#include "host/host.h"

namespace zq::steps {

inline constexpr PackageModule fit_model_module{"zorq_quorvel.core.pipelines.steps.fit_model"};
inline ModuleObject fit_model_step_class{fit_model_module, "FitModelStep"};
inline ModuleObject fit_repaired_model_step_class{fit_model_module, "FitRepairedModelStep"};

}  // namespace zq::steps
