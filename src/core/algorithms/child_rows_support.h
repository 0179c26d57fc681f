// The rows of the children of a split chosen by the native split search:
// flags over all the rows of x or y, read from the split column's prepared
// form in one pass per sample, and handed to the children the tree then
// makes of that split.
#pragma once

#include "host/host.h"

#include <array>
#include <cstdint>
#include <string>

namespace zq::trees {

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
// turn before one is chosen. A side without a score handle (null) is not
// kept. `counts`, where given, holds the four masks' numbers of rows (x left,
// y left, x right, y right); without it they are counted.
void keep_side_scores(nb::handle tree, nb::handle x_left, nb::handle y_left, nb::handle left_score,
                      nb::handle x_right, nb::handle y_right, nb::handle right_score,
                      const int64_t *counts = nullptr);

// The rows of both sides of a split over the parent's rows: those passing
// its test and the others, with their numbers, and the child of the
// opposite test (the others, unless a parent's value is NaN, which passes
// neither `<=` nor `>`).
struct SplitRows {
    nb::object passing, failing, opposite;
    int64_t passing_count = 0, failing_count = 0;
};

// The rows of the split `column_name` `symbol` `value` over `parent_mask`
// (of x or of y) from the tree's prepared column; false where the values
// must be compared (see prepared_child_mask). `listed`, where given, lists
// the parent's rows in ascending order (`count` of them): only those are read.
bool prepared_split_rows(nb::handle tree, nb::handle parent_mask, nb::handle column_name, const std::string &symbol,
                         nb::handle value, bool of_x, SplitRows &rows, const int64_t *listed = nullptr,
                         int64_t count = 0);

// Hands the tree the rows of both children of its split `column_name` at
// `value` over the parent's rows (`x_parent`, `y_parent`): the left child's
// (`<=` or `==`) and the right child's (`>` or `!=`), each of x then of y.
void keep_split_children(nb::handle tree, nb::handle x_parent, nb::handle y_parent, nb::handle column_name,
                         nb::handle value, std::array<nb::object, 2> left, std::array<nb::object, 2> right);

// The rows handed for the child `column_name` `symbol` `value` of
// `parent_mask` (of x or of y), the same objects the split was found with;
// None where none were handed for it.
nb::object split_child_mask(nb::handle tree, nb::handle parent_mask, nb::handle column_name, const std::string &symbol,
                            nb::handle value, bool of_x);

}  // namespace zq::trees
