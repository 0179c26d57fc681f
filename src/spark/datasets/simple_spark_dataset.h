// zorq_quorvel.spark.datasets.simple_spark_dataset as C++: what its top level
// builds for other modules.
#pragma once

#include "host/host.h"

namespace zq::spark {

inline constexpr PackageModule simple_spark_dataset_module{"zorq_quorvel.spark.datasets.simple_spark_dataset"};
// SimpleSparkDataset: the simple dataset over Spark frames
inline ModuleObject simple_spark_dataset_class{simple_spark_dataset_module, "SimpleSparkDataset"};
// SimpleSparkPredictionCache: a dataset's cached predictions beside its target
inline ModuleObject simple_prediction_cache_class{simple_spark_dataset_module, "SimpleSparkPredictionCache"};

}  // namespace zq::spark
