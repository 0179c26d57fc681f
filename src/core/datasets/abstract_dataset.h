// zorq_quorvel.core.datasets.abstract_dataset as C++: the dataset interface
// (its module and DatasetSegment are declared in dataset_segment_support.h).
#pragma once

#include "core/datasets/dataset_segment_support.h"
#include "host/host.h"

namespace zq::datasets {

inline ModuleObject abstract_dataset_class{abstract_dataset_module, "AbstractDataset"};

}  // namespace zq::datasets
