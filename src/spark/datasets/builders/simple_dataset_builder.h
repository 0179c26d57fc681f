// zorq_quorvel.spark.datasets.builders.simple_dataset_builder as C++: what its
// top level builds for other modules.
#pragma once

#include "host/host.h"

namespace zq::spark {

inline constexpr PackageModule simple_dataset_builder_module{"zorq_quorvel.spark.datasets.builders.simple_dataset_builder"};
// DatasetError: what the Spark builders raise on bad input
inline ModuleObject dataset_error_class{simple_dataset_builder_module, "DatasetError"};
// SimpleSparkDatasetBuilder
inline ModuleObject simple_dataset_builder_class{simple_dataset_builder_module, "SimpleSparkDatasetBuilder"};

// Whether any split of a Spark builder (training_data, validation_data,
// test_data) holds a row; a target with missing values is refused as the
// pandas builders refuse it. One Spark job per split counts both.
bool builder_has_rows(nb::handle builder);

}  // namespace zq::spark
