// zorq_quorvel.core.datasets.bias_dataset as C++: the abstract bias dataset.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule bias_dataset_module{"zorq_quorvel.core.datasets.bias_dataset"};
inline ModuleObject bias_dataset_class{bias_dataset_module, "BiasDataset"};

}  // namespace zq::datasets
