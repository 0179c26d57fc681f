// Segment rules shared by the segment trees over pandas frames and over
// datasets: the double-quoted literals of rule values, the simplification of
// a rule into one condition per feature, and the pieces of DOT text.
#pragma once

#include "host/host.h"

#include <string>
#include <vector>

namespace zq::trees {

// A double-quoted literal that reads back as `value` (backslash, double
// quote, line feed and carriage return escaped).
std::string quoted_literal(const std::string &value);

// The simplified form of a rule: one condition per backticked feature, in
// sorted order; `categorical` and `continuous` name the features of each
// kind and `cat_sets` maps a feature to its full set of categories.
std::string simplified_rule(const std::string &rule, nb::handle categorical, nb::handle continuous,
                            nb::handle cat_sets);

// The body of a DOT quoted string: backslash and double quote escaped.
std::string dot_escaped(const std::string &value);

// The clause a child's rule adds to its parent's rule, blanks stripped.
std::string own_clause(const std::string &child_rule, const std::string &parent_rule);

// Appends the children of `node` to a stack of nodes still to visit.
void push_children(nb::handle tree, nb::handle node, std::vector<nb::object> &pending);

// Enters one node of a tree into a segment listing (each tree family writes
// its own summary of a node).
using EnterSegment = void (*)(nb::handle tree, nb::dict listing, nb::handle node, bool simplify);

// The listing of a tree's valid segments (`is_node_segment_valid`), walked
// depth first from the root.
nb::dict list_valid_segments(nb::handle tree, nb::handle simplify, EnterSegment enter);

// The listing of every node above `min_samples` rows (every node with
// `include_segments_below_min`), walked depth first from the root; a node
// left out leaves out its subtree.
nb::dict list_all_segments(nb::handle tree, nb::handle simplify, nb::handle include_segments_below_min,
                           EnterSegment enter);

// The DOT statement of one node, numbered `index`.
using NodeStatement = std::string (*)(nb::handle tree, nb::handle node, Py_ssize_t index);

// The DOT text of a tree: its title, each node's statement and an edge to
// each child labelled with the clause the child's split added.
nb::str tree_dot(nb::handle tree, const std::string &title, NodeStatement statement);

}  // namespace zq::trees
