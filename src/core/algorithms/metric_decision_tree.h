// zorq_quorvel.core.algorithms.metric_decision_tree as C++: the metric segment tree over pandas frames.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule metric_decision_tree_module{"zorq_quorvel.core.algorithms.metric_decision_tree"};
inline ModuleObject pandas_metric_tree_class{metric_decision_tree_module, "ZorqMetricDecisionTree"};

}  // namespace zq::trees
