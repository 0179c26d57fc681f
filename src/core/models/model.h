// zorq_quorvel.core.models.model as C++: the model wrappers.
#pragma once

#include "host/host.h"

namespace zq::models {

inline constexpr PackageModule model_module{"zorq_quorvel.core.models.model"};
inline ModuleObject default_random_forest_class{model_module, "DefaultRandomForestClassifier"};
inline ModuleObject model_class{model_module, "Model"};
inline ModuleObject base_model_class{model_module, "BaseModel"};

// Whether `model` holds an estimator the caller fitted before handing it over
// (model_fitted set, not by the wrapper's own fit): the library does not know
// its training rows, so a scan may score it on rows it learnt from. A model
// the wrapper fitted itself was fitted on the training split of the dataset.
inline bool fitted_by_user(nb::handle model) {
    if (model.is_none() || nb::getattr(model, "model_fitted", nb::none()).is_none()) return false;
    return !truthy(nb::getattr(model, "_model_fit_run", nb::bool_(false)));
}

}  // namespace zq::models
