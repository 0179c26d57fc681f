// zorq_quorvel.core.algorithms.drift_dataset_decision_tree as C++: the drift segment tree over datasets.
#pragma once

#include "host/host.h"

namespace zq::dataset_trees {

inline constexpr PackageModule drift_dataset_decision_tree_module{
    "zorq_quorvel.core.algorithms.drift_dataset_decision_tree"};
inline ModuleObject dataset_drift_tree_class{drift_dataset_decision_tree_module, "ZorqDriftDecisionTree"};

}  // namespace zq::dataset_trees
