// zorq_quorvel.spark.datasets.builders.bias_dataset_builder as C++: what its
// top level builds for other modules.
#pragma once

#include "host/host.h"

namespace zq::spark {

inline constexpr PackageModule bias_dataset_builder_module{"zorq_quorvel.spark.datasets.builders.bias_dataset_builder"};
// BiasSparkDatasetBuilder
inline ModuleObject bias_dataset_builder_class{bias_dataset_builder_module, "BiasSparkDatasetBuilder"};
// its class methods from_spark_dataframe and from_split_spark_dataframes,
// bound to the class, which the entry points call with the keywords they
// gather
inline ClassMember bias_from_spark_dataframe{bias_dataset_builder_class};
inline ClassMember bias_from_split_spark_dataframes{bias_dataset_builder_class};

}  // namespace zq::spark
