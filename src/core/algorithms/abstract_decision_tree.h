// zorq_quorvel.core.algorithms.abstract_decision_tree as C++: the segment tree over pandas frames and its node.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule abstract_decision_tree_module{"zorq_quorvel.core.algorithms.abstract_decision_tree"};
inline ModuleObject tree_node_class{abstract_decision_tree_module, "TreeNode"};
inline ModuleObject base_decision_tree_class{abstract_decision_tree_module, "BaseDecisionTree"};
inline ModuleObject zorq_base_decision_tree_class{abstract_decision_tree_module, "ZorqBaseDecisionTree"};
// the class of the condition trees a segment tree's node keeps (segment_rules_support.h)
inline ModuleObject node_conditions_class{abstract_decision_tree_module, "_NodeConditions"};

}  // namespace zq::trees
