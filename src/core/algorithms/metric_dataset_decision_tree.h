// zorq_quorvel.core.algorithms.metric_dataset_decision_tree as C++: the metric segment tree over datasets.
#pragma once

#include "host/host.h"

namespace zq::dataset_trees {

inline constexpr PackageModule metric_dataset_decision_tree_module{
    "zorq_quorvel.core.algorithms.metric_dataset_decision_tree"};
inline ModuleObject dataset_metric_tree_class{metric_dataset_decision_tree_module, "ZorqMetricDecisionTree"};

}  // namespace zq::dataset_trees
