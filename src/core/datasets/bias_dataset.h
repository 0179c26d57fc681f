// zorq_quorvel.core.datasets.bias_dataset as C++: the abstract bias dataset.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule bias_dataset_module{"zorq_quorvel.core.datasets.bias_dataset"};
inline ModuleObject bias_dataset_class{bias_dataset_module, "BiasDataset"};

// What a scan of the protected groups says to a snapshot whose dataset is no
// bias dataset: what it needs and how to make one.
inline constexpr const char *kBiasDatasetNeeded =
    " The scan needs a bias dataset, which names the protected column and its groups: build the snapshot's "
    "dataset with BiasDatasetBuilder.from_dataframe(frame, target_feature=..., protected_feature=...).build() "
    "(zorq_quorvel.core.datasets) in place of SimpleDatasetBuilder.";

}  // namespace zq::datasets
