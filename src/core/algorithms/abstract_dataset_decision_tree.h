// zorq_quorvel.core.algorithms.abstract_dataset_decision_tree as C++: the segment tree over datasets.
#pragma once

#include "host/host.h"

namespace zq::dataset_trees {

inline constexpr PackageModule abstract_dataset_decision_tree_module{"zorq_quorvel.core.algorithms.abstract_dataset_decision_tree"};
inline ModuleObject base_decision_tree_class{abstract_dataset_decision_tree_module, "BaseDecisionTree"};
inline ModuleObject zorq_base_decision_tree_class{abstract_dataset_decision_tree_module, "ZorqBaseDecisionTree"};
inline ModuleObject split_mode_enum{abstract_dataset_decision_tree_module, "SplitMode"};

}  // namespace zq::dataset_trees
