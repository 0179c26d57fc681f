// The split search of the segment trees over pandas frames
// (BaseDecisionTree.find_best_split): the candidates of a column, the search
// through the tree's scoring hooks candidate by candidate, and the native
// search over the column buffers that stands in for the hooks when they are
// the package's own and a kernel knows the tree's scoring (the share of hits
// of an accuracy scoring, psi over fixed bins, concept drift over class
// tables).
#pragma once

#include "core/algorithms/hook_split_search_support.h"
#include "host/host.h"

#include <initializer_list>
#include <string>

namespace zq::trees {

// What the search reads of the module that binds the base trees: the
// package's own hook functions, for telling whether a tree overrides one,
// and the body of its own get_x_masked_feature. Set by that module's init.
struct OwnSplitHooks {
    nb::object get_x_masked_feature, score_split_categorical, score_split_continuous, better_split_score;
    // the rules naming the columns a tree splits on (the drift tree's own
    // is_split_feature, the base tree's is_categorical and is_continuous)
    nb::object drift_is_split_feature, is_categorical, is_continuous;
    nb::object (*x_masked_feature)(nb::handle tree, nb::handle node, nb::handle feature) = nullptr;
};
OwnSplitHooks &own_split_hooks();

// The rows of a child, from its parent's rows (`parent_mask`, of x or of y):
// those where the tree's column `column_name` compares with `value` as
// `symbol` ("<=", ">", "==", "!=") says, read from the column's prepared form
// (codes or float values) for a tree of an open SharedTreeInputs; None where
// the values must be compared (no prepared form, or one that may answer
// otherwise than the values).
nb::object prepared_child_mask(nb::handle tree, nb::handle parent_mask, nb::handle column_name,
                               const std::string &symbol, nb::handle value, bool of_x);

// Keeps, on a drift tree, the scores its split scoring gave the two sides of
// a split (each side's rows over x and over y as masks over all rows): the
// children the tree then makes of the chosen split hold the same rows where
// the split column has no missing value, and take those scores rather than
// being measured again. A few splits are kept, as near ties are scored in
// turn before one is chosen. A side without a score handle (null) is not kept.
void keep_drift_side_scores(nb::handle tree, nb::handle x_left, nb::handle y_left, nb::handle left_score,
                            nb::handle x_right, nb::handle y_right, nb::handle right_score);

// Drops the split columns' counts the drift searches kept for the trees
// that count the same nodes over the same score bins (no later tree reads
// them: the trees of its score feature are grown).
void forget_kept_node_counts();

// The best split of the node as (feature, value, score), or None.
nb::object find_best_split(nb::handle self, nb::handle anode);

}  // namespace zq::trees
