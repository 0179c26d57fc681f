// zorq_quorvel.core.algorithms.eda_decisiontree as C++: the exploratory trees.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule eda_decisiontree_module{"zorq_quorvel.core.algorithms.eda_decisiontree"};
inline ModuleObject base_eda_tree_class{eda_decisiontree_module, "BaseEDADecisionTree"};
// BaseEDADecisionTree.__init__, which its subclasses call with the keywords they pass on
inline ClassMember base_eda_tree_init{base_eda_tree_class};
inline ModuleObject zorq_eda_tree_class{eda_decisiontree_module, "ZorqEDADecisionTree"};

}  // namespace zq::trees
