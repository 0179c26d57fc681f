// Package zorq_quorvel.core.models: the model wrappers under one import.
#include "host/host.h"

ZQ_PACKAGE(init_core_models, "zorq_quorvel.core.models") {
    m.attr("__doc__") = nb::none();
    nb::module_ model = zq::import_module("zorq_quorvel.core.models.model");
    const char *names[] = {"BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model",
                           "PrecalculatedModel"};
    nb::list all;
    for (const char *n : names) {
        m.attr(n) = model.attr(n);
        all.append(n);
    }
    m.attr("__all__") = all;
}
