// The simple builder's module and the objects of it that the builders'
// supports read: declared below those supports, so that they need not include
// the builder's own header (which includes them).
#pragma once

#include "host/host.h"

namespace zq::dataset_builders {

inline constexpr PackageModule simple_dataset_builder_module{"zorq_quorvel.core.datasets.builders.simple_dataset_builder"};
// SimpleDatasetBuilder: builds a SimplePandasDataset step by step
inline ModuleObject simple_dataset_builder_class{simple_dataset_builder_module, "SimpleDatasetBuilder"};
// its entry points dataset and datasets (class methods, with the
// configuration filling the arguments a caller leaves out), bound to the class
inline ClassMember simple_builder_dataset{simple_dataset_builder_class};
inline ClassMember simple_builder_datasets{simple_dataset_builder_class};
// its reset and the functions under its frame constructors (called with the
// class they build for), for a subclass that extends them
inline ClassMember simple_builder_reset{simple_dataset_builder_class};
inline ClassMember simple_builder_from_dataframe{simple_dataset_builder_class};
inline ClassMember simple_builder_from_split_dataframes{simple_dataset_builder_class};
// DatasetError: the base class of the errors of rejected datasets
inline ModuleObject dataset_error_class{simple_dataset_builder_module, "DatasetError"};

}  // namespace zq::dataset_builders
