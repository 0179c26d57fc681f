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

}  // namespace zq::trees
