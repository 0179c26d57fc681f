// zorq_quorvel.core.algorithms.drift_decision_tree as C++: the drift segment tree over pandas frames.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule drift_decision_tree_module{"zorq_quorvel.core.algorithms.drift_decision_tree"};
inline ModuleObject pandas_drift_tree_class{drift_decision_tree_module, "ZorqDriftDecisionTree"};

}  // namespace zq::trees
