// Package zorq_quorvel.spark.metrics.accuracy: the Spark accuracy metrics.
#include "host/host.h"

using namespace zq;

// Re-exports three functions of the metrics module; importing that module also runs its handler
// registration for both frame classes.
ZQ_PACKAGE(init_spark_metrics_accuracy, "zorq_quorvel.spark.metrics.accuracy") {
    m.attr("__doc__") = nb::none();
    from_import(m, "zorq_quorvel.spark.metrics.accuracy.metrics",
                {"spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate"});
    set_all(m, {"spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate"});
}
