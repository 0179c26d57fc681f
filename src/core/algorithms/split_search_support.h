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

// Drops the split columns' counts the drift searches kept for the trees
// that count the same nodes over the same score bins (no later tree reads
// them: the trees of its score feature are grown).
void forget_kept_node_counts();

// The best split of the node as (feature, value, score), or None.
nb::object find_best_split(nb::handle self, nb::handle anode);

}  // namespace zq::trees
