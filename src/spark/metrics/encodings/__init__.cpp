// Package zorq_quorvel.spark.metrics.encodings: the Spark encoding metrics.
#include "host/host.h"

using namespace zq;

// Importing this package loads the metrics module, which registers both handlers with the encoding
// family as it loads, then re-exports them.
ZQ_PACKAGE(init_spark_metrics_encodings, "zorq_quorvel.spark.metrics.encodings") {
    m.attr("__doc__") = nb::none();
    from_import(m, "zorq_quorvel.spark.metrics.encodings.metrics", {"spark_encoding_drift", "spark_hypercube_iou"});
    set_all(m, {"spark_hypercube_iou", "spark_encoding_drift"});
}
