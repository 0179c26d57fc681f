// zorq_quorvel.spark.datasets.builders.bias_dataset_builder as C++: what its
// top level builds for other modules.
#pragma once

#include "host/host.h"

namespace zq::spark {

inline constexpr PackageModule bias_dataset_builder_module{"zorq_quorvel.spark.datasets.builders.bias_dataset_builder"};
// BiasSparkDatasetBuilder
inline ModuleObject bias_dataset_builder_class{bias_dataset_builder_module, "BiasSparkDatasetBuilder"};

}  // namespace zq::spark
