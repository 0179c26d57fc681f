// Package zorq_quorvel.core.models: the model wrappers under one import.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_models, "zorq_quorvel.core.models") {
    m.attr("__doc__") = nb::none();
    from_import(m, "zorq_quorvel.core.models.model",
                {"BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model",
                 "PrecalculatedModel"});
    // These are the same five names as imported above; a name added to one list belongs in the
    // other too, so that star imports match the package's contents.
    set_all(m, {"BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model",
                "PrecalculatedModel"});
}
