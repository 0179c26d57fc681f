// The native split search of the concept-drift segment tree: the split
// columns of the frames a tree was made from are binned once for the tree,
// or once for every tree made from the same frames where their owner holds
// them unchanged (share_unchanged_frame; bucket edges for numbers, codes for
// categories, missing values a code of their own), and each node's best split is read
// from per-bin counts of its rows, filled column by column over the cores
// without the interpreter lock.
#pragma once

#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/split_scorings_support.h"
#include "host/host.h"

#include <optional>
#include <utility>

namespace zq::trees {

// Keeps the frames a concept-drift tree was made from (its x and y before
// they became arrays): the trees made from the same frames held unchanged
// share their bins.
void keep_concept_frames(nb::handle tree, nb::handle x_frame, nb::handle y_frame);

// The column `name` of the frame the tree's x (`of_x`) or y was read from,
// as float64 numbers, where the tree's arrays are the shared values of
// frames held unchanged and that frame holds the column as numbers: the
// numbers the array holds as objects, without reading them one by one.
// Nothing otherwise.
std::optional<nb::object> concept_frame_numbers(nb::handle tree, bool of_x, nb::handle name);

// The categories of the column `name` on both samples, where the tree's
// arrays are the shared values of frames held unchanged: the pooled present
// values in the interpreter's ascending order (`count` of them) and the code
// of every row of x and of y among them as int64 arrays, -1 for a missing
// value; coded once for every tree of those frames, the split search's
// codes of the column. Nothing otherwise, or where the values do not sort.
struct ConceptCategoryCodes {
    nb::object x_codes, y_codes;
    Py_ssize_t count = 0;
};
std::optional<ConceptCategoryCodes> concept_category_codes(nb::handle tree, nb::handle name);

// The best split of the node as (feature, value, score), None without one,
// over the tree's class plan and its binned split columns; nothing when the
// hooks must decide (no kept frames, a column that does not bin, masks that
// are not flags over the tree's rows).
std::optional<nb::object> native_concept_split(nb::handle tree, nb::handle node, const BinPlan &plan);

// The rows of x and of y (flags over all their rows) that the package's split
// function `kind` keeps for `value` of the column, read from the column's
// bins as the split functions compare the values; nothing where the column
// has no bins or a bound is not one of its bucket edges.
std::optional<std::pair<nb::object, nb::object>> binned_child_rows(nb::handle tree, nb::handle column_name, SplitKind kind,
                                                                   nb::handle value);

}  // namespace zq::trees
