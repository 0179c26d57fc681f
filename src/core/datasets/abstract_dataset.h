// zorq_quorvel.core.datasets.abstract_dataset as C++: the dataset interface.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule abstract_dataset_module{"zorq_quorvel.core.datasets.abstract_dataset"};
inline ModuleObject dataset_segment_enum{abstract_dataset_module, "DatasetSegment"};
inline ModuleObject abstract_dataset_class{abstract_dataset_module, "AbstractDataset"};

}  // namespace zq::datasets
