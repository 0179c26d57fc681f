// zorq_quorvel.core.algorithms.concept_drift_decision_tree as C++: the concept drift segment tree.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule concept_drift_decision_tree_module{"zorq_quorvel.core.algorithms.concept_drift_decision_tree"};
inline ModuleObject concept_drift_tree_class{concept_drift_decision_tree_module, "ZorqConceptDriftDecisionTree"};

}  // namespace zq::trees
