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
// its class methods from_spark_dataframe and from_split_spark_dataframes,
// bound to the class, which the entry points call with the keywords they
// gather
inline ClassMember simple_from_spark_dataframe{simple_dataset_builder_class};
inline ClassMember simple_from_split_spark_dataframes{simple_dataset_builder_class};

// SimpleSparkDatasetBuilder.reset: empties the builder (what its subclasses'
// reset begins with); returns the builder.
nb::object reset_simple_builder(nb::handle self);

// Whether any split of a Spark builder (training_data, validation_data,
// test_data) holds a row; a target with missing values is refused as the
// pandas builders refuse it. One Spark job per split counts both.
bool builder_has_rows(nb::handle builder);

// What `build` says when no part holds a row, and what the one-call entry
// points (`dataset`, `datasets`) say of frames without a row: the words of
// the pandas builders' entry points.
inline constexpr const char *kNoSplitRows = "No training, test or validation data provided.";
inline constexpr const char *kNoFeatureRows = "No feature data provided.";

}  // namespace zq::spark
