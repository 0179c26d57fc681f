// zorq_quorvel.core.algorithms.abstract_decision_tree as C++: the segment tree over pandas frames and its node.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule abstract_decision_tree_module{"zorq_quorvel.core.algorithms.abstract_decision_tree"};
inline ModuleObject tree_node_class{abstract_decision_tree_module, "TreeNode"};
inline ModuleObject base_decision_tree_class{abstract_decision_tree_module, "BaseDecisionTree"};
inline ModuleObject zorq_base_decision_tree_class{abstract_decision_tree_module, "ZorqBaseDecisionTree"};

}  // namespace zq::trees
