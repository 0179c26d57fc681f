// Package zorq_quorvel.spark.datasets: the Spark datasets.
#include "host/host.h"

using namespace zq;

// Re-exports the dataset classes and their two builders from the submodules, so callers can import
// them from the package itself.
ZQ_PACKAGE(init_spark_datasets, "zorq_quorvel.spark.datasets") {
    // None is what Python gives a module that has no docstring.
    m.attr("__doc__") = nb::none();
    from_import(m, "zorq_quorvel.spark.datasets.simple_spark_dataset", {"SimpleSparkDataset"});
    from_import(m, "zorq_quorvel.spark.datasets.bias_spark_dataset", {"BiasSparkDataset"});
    from_import(m, "zorq_quorvel.spark.datasets.builders", {"SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"});
    from_import(m, "zorq_quorvel.spark.datasets.base_spark_recommender_dataset", {"SparkRecommenderDataset"});
    from_import(m, "zorq_quorvel.spark.datasets.base_spark_embeddings_dataset", {"SparkEmbeddingsDataset"});
    from_import(m, "zorq_quorvel.spark.datasets.base_spark_timeseries_dataset", {"SparkTimeSeriesDataset"});
    // These are the seven names imported above; a class added or renamed there has to change here
    // too.
    set_all(m, {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder",
                "SparkRecommenderDataset", "SparkEmbeddingsDataset", "SparkTimeSeriesDataset"});
}
