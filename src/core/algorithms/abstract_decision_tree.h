// zorq_quorvel.core.algorithms.abstract_decision_tree as C++: the segment tree over pandas frames and its node.
#pragma once

#include "host/host.h"

namespace zq::trees {

inline constexpr PackageModule abstract_decision_tree_module{"zorq_quorvel.core.algorithms.abstract_decision_tree"};
inline ModuleObject tree_node_class{abstract_decision_tree_module, "TreeNode"};
inline ModuleObject base_decision_tree_class{abstract_decision_tree_module, "BaseDecisionTree"};
// BaseDecisionTree.__init__, which its subclasses call with the keywords they pass on
inline ClassMember base_tree_init{base_decision_tree_class};
inline ModuleObject zorq_base_decision_tree_class{abstract_decision_tree_module, "ZorqBaseDecisionTree"};
// ZorqBaseDecisionTree.__init__, which the concrete trees call with the
// settings and the further keywords they pass on
inline ClassMember zorq_base_tree_init{zorq_base_decision_tree_class};

// The bodies of ZorqBaseDecisionTree's is_split_feature and stop_split, for
// the concrete trees whose own rules add to the base's.
bool zorq_is_split_feature(nb::handle self, nb::handle acolumn);
bool zorq_stop_split(nb::handle self, nb::handle anode);

// Marks a frame its owner holds unchanged while it makes trees from it: the
// trees made from it share its values as one array and its category sets,
// worked out once, in place of a copy each.
void share_unchanged_frame(nb::handle frame);

// The rows of both sides' child of a split that a tree's own search worked
// out beforehand (those of x, then those of y, over all the tree's rows),
// handed to the base tree's create_split_node while one is alive: the child
// takes them, with its parent's rows, in place of comparing the column's
// values, which it then does not read.
class HandedSplitRows {
public:
    HandedSplitRows(nb::handle tree, nb::handle column_name, nb::object x_rows, nb::object y_rows);
    ~HandedSplitRows();
    HandedSplitRows(const HandedSplitRows &) = delete;
    HandedSplitRows &operator=(const HandedSplitRows &) = delete;
    // The rows handed for this tree's split on `column_name`, or null.
    static const HandedSplitRows *of(nb::handle tree, nb::handle column_name);
    nb::object tree, column_name, x_rows, y_rows;

private:
    HandedSplitRows *outer_;
};

// Whether `values` (what tree_values gives) are shared by the trees made
// from them: the shared values of a frame held unchanged, or a frame the
// open search reads (or its array). What is worked out from them serves
// every tree made from that frame.
bool is_shared_values(nb::handle values);

// Which of the package's split functions of a child `function` is (==, !=,
// <=, >), or none of them.
enum class SplitKind { equal, not_equal, at_most, above, other };
SplitKind split_kind_of(nb::handle function);

// Whether `function` is the package's own split function of `symbol`
// ("==", "!=", "<=", ">").
bool own_split_function(nb::handle function, nb::handle symbol);

// Whether the tree reads a node's values through the package's own
// get_x_masked_feature and get_y_masked_feature.
bool own_masked_features(nb::handle tree);

}  // namespace zq::trees
