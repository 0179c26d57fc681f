// zorq_quorvel.core.models.model as C++: the model wrappers.
#pragma once

#include "host/host.h"

namespace zq::models {

inline constexpr PackageModule model_module{"zorq_quorvel.core.models.model"};
inline ModuleObject default_random_forest_class{model_module, "DefaultRandomForestClassifier"};
inline ModuleObject model_class{model_module, "Model"};
inline ModuleObject base_model_class{model_module, "BaseModel"};
inline ModuleObject precalculated_model_class{model_module, "PrecalculatedModel"};

}  // namespace zq::models
