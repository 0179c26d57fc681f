// zorq_quorvel.core.models.model as C++: the model wrappers.
#pragma once

#include "host/host.h"

namespace zq::models {

inline constexpr PackageModule model_module{"zorq_quorvel.core.models.model"};
inline ModuleObject default_random_forest_class{model_module, "DefaultRandomForestClassifier"};
inline ModuleObject model_class{model_module, "Model"};
inline ModuleObject base_model_class{model_module, "BaseModel"};
inline ModuleObject precalculated_model_class{model_module, "PrecalculatedModel"};

// The mark a model carries while its fitted estimator is the one a snapshot
// or a pipeline step fitted on the training split of its dataset; the
// wrapper's fit takes it off, so a fit of the caller's own counts as theirs.
inline constexpr const char *kFittedOnTrainingSplit = "_fitted_on_training_split";

// Marks `model` as fitted by the library on the training split (a model
// object that takes no new attribute is left unmarked).
inline void mark_fitted_on_training_split(nb::handle model) {
    if (PyObject_SetAttrString(model.ptr(), kFittedOnTrainingSplit, Py_True) != 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
    }
}

// Whether `model` holds an estimator the caller fitted (model_fitted set,
// and not by a snapshot or a step of the library on the training split): the
// library does not know its training rows, so a scan may score it on rows it
// learnt from, which the pipelines' leak warning says.
inline bool fitted_by_user(nb::handle model) {
    if (model.is_none() || nb::getattr(model, "model_fitted", nb::none()).is_none()) return false;
    return !truthy(nb::getattr(model, kFittedOnTrainingSplit, nb::bool_(false)));
}

}  // namespace zq::models
