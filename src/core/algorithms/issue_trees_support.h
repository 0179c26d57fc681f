// Shared pieces of the recursive issue trees (module decisiontree) and of the
// issue trees on pandas nodes (module bias_decision_trees): the resolution
// of the recursive trees' settings, their split search, and the skew of a
// set of rows.
#pragma once

#include "host/host.h"
#include "kernels/skew_split.h"

#include <cstdint>

namespace zq::trees::issue_trees {

// Completes the settings of a recursive issue tree in place: kind lists
// (given, complemented or guessed), the four measures, threshold, score
// feature, protected column and the group and class labels. A label is
// missing when absent or None; a missing one is taken from the distinct
// values of the protected column of `x` (groups) or of `y` (classes).
void resolve_settings(nb::dict config, nb::handle x, nb::handle y);

// The best split of a recursive issue tree's node: (score, column position or
// None, split values), trying every categorical and continuous column but the
// protected one and the score feature through the node's split hooks.
nb::object find_best_split(nb::handle self);

// |positive rate of the unprivileged rows - positive rate of the privileged
// rows|, a group without rows having the rate 0.
using kernels::skew_of_counts;

// The skew tree's own split hooks: while a tree's class keeps them (and no
// debug line is asked for), its split search scores every candidate of a
// column at once.
void register_skew_hooks(nb::handle tree_class);

// The skew of a skew tree's node, counted over its mask with the tree's kept
// flags.
double node_skew(nb::handle self);

// Boolean array: each value of `values` is a member of `group` (one value or
// a collection of values).
nb::object membership(nb::handle values, nb::handle group);

// Boolean array: each outcome equals the positive class (a label, or a
// one-element sequence holding it).
nb::object positive_outcomes(nb::handle outcomes, nb::handle positive_class);

// The skew of the rows of `selection` (a boolean array over the arrays).
double skew_of(nb::handle privileged_mask, nb::handle unprivileged_mask, nb::handle positive_mask, nb::handle selection);

}  // namespace zq::trees::issue_trees
