// Package zorq_quorvel.spark.models: the Spark model wrappers. Importing it
// registers the calculation "predictions" for Spark frames.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_spark_models, "zorq_quorvel.spark.models") {
    m.attr("__doc__") = nb::none();
    from_import(m, "zorq_quorvel.spark.models.model", {"SparkPrecalculatedModel", "predictions_from_sklearn"});
    set_all(m, {"SparkPrecalculatedModel", "predictions_from_sklearn"});
}
