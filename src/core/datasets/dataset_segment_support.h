// The module zorq_quorvel.core.datasets.abstract_dataset and its
// DatasetSegment, declared below the members the dataset interface and its
// back ends share (dataset_interface_support.h), which name the segments in
// their signatures and check segment arguments against them; the module's
// own header (abstract_dataset.h) adds what it hands out besides.
#pragma once

#include "host/host.h"

namespace zq::datasets {

inline constexpr PackageModule abstract_dataset_module{"zorq_quorvel.core.datasets.abstract_dataset"};
inline ModuleObject dataset_segment_enum{abstract_dataset_module, "DatasetSegment"};

}  // namespace zq::datasets
