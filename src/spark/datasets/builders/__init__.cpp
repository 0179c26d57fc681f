// Package zorq_quorvel.spark.datasets.builders: the builders of Spark datasets.
#include "host/host.h"

using namespace zq;

// Fills the package namespace with the two builder classes by importing each from its own module,
// lists both in `__all__`, and sets the package's `__doc__` to None.
ZQ_PACKAGE(init_spark_datasets_builders, "zorq_quorvel.spark.datasets.builders") {
    m.attr("__doc__") = nb::none();
    from_import(m, "zorq_quorvel.spark.datasets.builders.simple_dataset_builder", {"SimpleSparkDatasetBuilder"});
    from_import(m, "zorq_quorvel.spark.datasets.builders.bias_dataset_builder", {"BiasSparkDatasetBuilder"});
    set_all(m, {"SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"});
}
