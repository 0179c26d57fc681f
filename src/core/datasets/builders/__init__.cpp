// Package zorq_quorvel.core.datasets.builders: the two pandas dataset builders.
#include "host/host.h"

using namespace zq;

// Re-exports SimpleDatasetBuilder and BiasDatasetBuilder at package level by importing each from
// its own module, then lists both as the package's public names.
ZQ_PACKAGE(init_core_datasets_builders, "zorq_quorvel.core.datasets.builders") {
    from_import(m, "zorq_quorvel.core.datasets.builders.simple_dataset_builder", {"SimpleDatasetBuilder"});
    from_import(m, "zorq_quorvel.core.datasets.builders.bias_dataset_builder", {"BiasDatasetBuilder"});
    set_all(m, {"SimpleDatasetBuilder", "BiasDatasetBuilder"});
}
