// zorq_quorvel.core.algorithms.abstract_dataset_decision_tree as C++: the segment tree over datasets.
#pragma once

#include "host/host.h"

namespace zq::dataset_trees {

inline constexpr PackageModule abstract_dataset_decision_tree_module{"zorq_quorvel.core.algorithms.abstract_dataset_decision_tree"};
inline ModuleObject base_decision_tree_class{abstract_dataset_decision_tree_module, "BaseDecisionTree"};
// BaseDecisionTree.__init__, which its subclasses call with the keywords they pass on
inline ClassMember base_tree_init{base_decision_tree_class};
inline ModuleObject zorq_base_decision_tree_class{abstract_dataset_decision_tree_module, "ZorqBaseDecisionTree"};
// ZorqBaseDecisionTree.__init__, which the concrete trees call with the
// settings and the further keywords they pass on
inline ClassMember zorq_base_tree_init{zorq_base_decision_tree_class};
// ZorqBaseDecisionTree.is_split_feature, for the concrete trees whose own
// rule adds to the base's
bool zorq_is_split_feature(nb::handle self, nb::handle acolumn);
inline ModuleObject split_mode_enum{abstract_dataset_decision_tree_module, "SplitMode"};

}  // namespace zq::dataset_trees
