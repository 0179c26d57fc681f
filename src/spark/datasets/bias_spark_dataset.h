// zorq_quorvel.spark.datasets.bias_spark_dataset as C++: what its top level
// builds for other modules.
#pragma once

#include "host/host.h"

namespace zq::spark {

inline constexpr PackageModule bias_spark_dataset_module{"zorq_quorvel.spark.datasets.bias_spark_dataset"};
// BiasSparkDataset: the bias dataset over Spark frames
inline ModuleObject bias_spark_dataset_class{bias_spark_dataset_module, "BiasSparkDataset"};
// BiasSparkPredictionCache: cached predictions beside the target and the
// protected column
inline ModuleObject bias_prediction_cache_class{bias_spark_dataset_module, "BiasSparkPredictionCache"};

}  // namespace zq::spark
