// Segment rules shared by the segment trees over pandas frames and over
// datasets: the double-quoted literals of rule values, the simplification of
// a rule into one condition per feature, and the pieces of DOT text.
#pragma once

#include "host/host.h"
#include "kernels/condition_grammar.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zq::trees {

// ---------------------------------------------------------------- rule writing
//
// Every segment tree writes its rules with these functions: each builds the
// rule's tree (kernels/condition_grammar.h) and prints it, so a rule read
// back by the condition checker and the data library's evaluator selects
// exactly the rows the tree counted: names between backticks, texts always
// quoted (never bare because they look like numbers), numbers bare in their
// shortest round-trip form, datetimes as quoted texts the evaluator compares
// as datetimes.

// Whether `column` can be named in a rule: the checker's quotable names
// (no backticks, quotes, '#', line breaks or NUL: the evaluator has no
// escape for them between backticks).
bool is_rule_name(nb::handle column);

// The column's node; ValueError for a name that `is_rule_name` refuses.
kernels::Node rule_column(nb::handle column);

// The column name between backticks (rule_column printed).
std::string rule_name(nb::handle column);

// Whether a split value is missing (None, NaN, NA, NaT): no rule literal
// selects missing rows by equality, so such a value is never a split candidate.
bool is_missing_value(nb::handle value);

// The literal node of a split value in a rule: True/False, integers and
// floats bare (floats in their shortest round-trip form, integral floats beyond 2**53
// as integers, infinities as 1e309 and -1e309), datetimes as the quoted text of their timestamp, any other value
// as the quoted text of its str. `quote` is the quote character of texts.
// ValueError for a missing value.
kernels::Node rule_value(nb::handle value, char quote = '"');

// rule_value printed.
std::string rule_literal(nb::handle value, char quote = '"');

// A quoted literal that Python's tokenizer reads back as exactly the str
// `value` (kernels::quote_text).
std::string text_literal(nb::handle value, char quote = '"');

// The literal node of a label shown for a value (a tree's get_real_name): the
// literal the label reads as when it is one, else the label as a quoted text,
// so a rule never reads a label as a column name or an expression.
kernels::Node label_value(nb::handle label);

// The clause "`column` symbol value" (ValueError for a name that
// `is_rule_name` refuses).
kernels::Node rule_clause(nb::handle column, nb::handle symbol, kernels::Node value);

// The rule of a child: the parent's rule (empty for the root) and one clause
// more. A parent joined by "or" stands between parentheses, so the child's
// rule selects the parent's rows and the clause's, nothing else.
//
// The rules written here are kept as their condition trees (the most recent
// few thousand): a child's rule is its parent's kept tree and the clause, and
// the simplified names read the kept trees, so a rule a tree wrote is never
// read back from its text. A parent the trees did not write (a caller's
// condition) is read once by the grammar.
// `keep`: the rule is a node's (kept), not a candidate's condition tried once.
std::string joined_rule(const std::string &parent, const kernels::Node &clause, bool keep = true);

// The condition tree kept for `rule` when the trees wrote it, else null.
std::shared_ptr<const kernels::Node> kept_rule_tree(const std::string &rule);

// The condition tree of a rule: the one kept when the trees wrote `rule`,
// else the rule read as a pandas condition; null for a text that is not one.
std::shared_ptr<const kernels::Node> rule_tree(const std::string &rule);

// A comparison's result as a boolean array: a missing result (the NA of a
// nullable column) selects no row, as the rule does when the evaluator reads it.
nb::object definite_truths(nb::object result);

// Whether a float is an integer of 2**53 or more in magnitude (below 2**64):
// such a float is written and compared as that integer.
bool is_wide_integral(double number);

// The comparison `comparison` (operator.eq, operator.ne, operator.le or
// operator.gt) of a column's values with a split value, as
// `definite_truths`. An array of objects may hold NA, which NumPy cannot
// compare: it is compared as a pandas Series, as the evaluator of rules does.
nb::object compare_values(nb::handle comparison, nb::handle column, nb::handle value);

// How the rows where a categorical column is missing answer the column's
// exclusions ("`c` != value") when a rule is evaluated.
enum class MissingRows {
    Absent,    // the column holds no missing value
    Selected,  // a missing value differs from every value (NaN, None): exclusions select its rows
    Dropped,   // a missing value compares as NA (the nullable dtypes, SQL's NULL): exclusions leave its rows out
    Unknown,   // either may hold: the exclusions stay as they are written
};

// The missing rows of the categorical column `column` (a label of the tree's
// categorical list).
using MissingRowsOf = std::function<MissingRows(nb::handle column)>;

// Whether the data library's evaluator leaves the missing rows of a column of
// this dtype out of an exclusion ("`c` != value"): the nullable integer,
// float and boolean dtypes compare a missing value as NA; the string dtypes,
// though their missing value is NA too, compare it as unequal to every text,
// as NaN and None compare.
bool exclusions_drop_missing(nb::handle dtype);

// The missing rows of a tree's categorical column, worked out by `work_out`
// once per tree and column (kept in the tree's _categorical_missing_rows).
MissingRows kept_missing_rows(nb::handle tree, nb::handle column, const std::function<MissingRows()> &work_out);

// The missing rows of one column of a frame (a Series), as the data library's
// evaluator reads them: a column whose dtype's missing value is NA drops its
// missing rows from exclusions, any other keeps them.
MissingRows missing_rows_of_series(nb::handle series);

// The missing rows of a column read in several frames: one kind when the
// frames that hold missing values agree, Unknown otherwise.
MissingRows combined_missing_rows(MissingRows first, MissingRows second);

// The one condition that selects the rows that the exclusions of `column`
// (each literal of `excluded`, kept in the order given) select together:
// when the column's category set is known (`remaining`: the categories it
// leaves, in the order to write), the remaining categories where they are
// fewer and select the same rows (never an empty list); else the exclusions,
// in a form that keeps or leaves out the missing rows as the exclusions do.
kernels::Node exclusions_condition(const kernels::Node &column, const std::vector<kernels::Node> &excluded,
                                   const std::vector<kernels::Node> *remaining, MissingRows missing);

// The simplified form of a rule: one condition per backticked feature, in
// sorted order; `categorical` and `continuous` name the features of each
// kind, `cat_sets` maps a feature to its full set of categories and
// `missing_rows` says how a categorical feature's missing rows answer its
// exclusions. The simplified rule selects the rows the rule selects.
std::string simplified_rule(const std::string &rule, nb::handle categorical, nb::handle continuous,
                            nb::handle cat_sets, const MissingRowsOf &missing_rows);

// The bound of a continuous condition as the literal to write: the bound's
// float when it stands for the same number, else the literal as written (an
// integer beyond 2**53), so a simplified range selects the rows of its rule.
kernels::Node bound_literal(const kernels::Node &literal, nb::handle bound);

// The number a numeric literal of a rule stands for, exactly (an int for an
// integer literal, else a float).
nb::object literal_number(const kernels::Node &literal);

// The body of a DOT quoted string: backslash and double quote escaped.
std::string dot_escaped(const std::string &value);

// The clause a child's rule adds to its parent's rule, blanks stripped.
std::string own_clause(const std::string &child_rule, const std::string &parent_rule);

// Appends the children of `node` to a stack of nodes still to visit.
void push_children(nb::handle tree, nb::handle node, std::vector<nb::object> &pending);

// The threshold hooks both segment tree families share. exceeds_threshold:
// the node has a score beyond the tree's threshold (above it when the tree
// maximises, below it otherwise) and at least min_samples rows.
bool exceeds_threshold(nb::handle tree, nb::handle node);
// is_node_segment_valid: the tree's own exceeds_threshold of the node.
bool is_node_segment_valid(nb::handle tree, nb::handle node);
// has_valid_children: some node below `node` passes the tree's own
// exceeds_threshold (a leaf has none).
bool has_valid_children(nb::handle tree, nb::handle node);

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
