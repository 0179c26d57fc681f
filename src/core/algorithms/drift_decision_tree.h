// zorq_quorvel.core.algorithms.drift_decision_tree as C++: the drift segment tree over pandas frames.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule drift_decision_tree_module{"zorq_quorvel.core.algorithms.drift_decision_tree"};
inline ModuleObject pandas_drift_tree_class{drift_decision_tree_module, "ZorqDriftDecisionTree"};

// Drops the bins of the score column `feature` that the open search's trees
// share (see SharedTreeInputs), once every tree scoring it is grown.
void forget_score_bins(nb::handle feature);

}  // namespace zq::trees
