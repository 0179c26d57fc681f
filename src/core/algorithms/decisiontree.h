// zorq_quorvel.core.algorithms.decisiontree as C++: the recursive issue trees.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule decisiontree_module{"zorq_quorvel.core.algorithms.decisiontree"};
inline ModuleObject recursive_base_tree_class{decisiontree_module, "BaseDecisionTree"};
// BaseDecisionTree.__init__, which its subclasses call with the keywords they pass on
inline ClassMember recursive_base_tree_init{recursive_base_tree_class};
inline ModuleObject recursive_zorq_base_tree_class{decisiontree_module, "ZorqBaseDecisionTree"};
// ZorqBaseDecisionTree.__init__, which its subclasses call with the keywords they pass on
inline ClassMember recursive_zorq_base_tree_init{recursive_zorq_base_tree_class};
inline ModuleObject proxy_issue_tree_class{decisiontree_module, "ProxyIssueDecisionTree"};
inline ModuleObject correlation_issue_tree_class{decisiontree_module, "CorrelationIssueDecisionTree"};
inline ModuleObject skew_issue_tree_class{decisiontree_module, "SkewIssueDecisionTree"};

}  // namespace zq::trees
