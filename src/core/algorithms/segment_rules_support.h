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
// escape for them between backticks) that the evaluator reads back.
bool is_rule_name(nb::handle column);

// Why a rule cannot name `column`, in words ("holds a tab, which ..."); ""
// when it can: the condition reader's refusals (see is_quotable_name), a name
// the data library's evaluator reads as infinity, one that is not in Unicode
// normal form NFKC (the evaluator reads names in that form), and one that its
// cleaning turns into no Python name (a combining mark).
std::string rule_name_problem(nb::handle column);

// ValueError naming the column when a rule cannot name it: a tree refuses a
// feature it would split on rather than leave it out without a word.
void require_rule_name(nb::handle column);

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

// ---------------------------------------------------------------- rules kept as trees
//
// A node of a segment tree keeps the condition trees of the texts it was made
// with (its rule, segment_name, and on the trees over datasets its filter,
// x_mask) in C++ state that its instance owns (_NodeConditions, in the
// instance's __dict__, freed with it): a child's rule is its parent's kept
// tree and the clause, the simplified names and the DOT labels read the kept
// trees, so a rule a tree wrote is never read back from its text. A text a
// node was not made with (a caller's condition, a node a hook built, an
// attribute set anew) is read once by the grammar and kept with the node.

// Which of a node's texts: its rule (segment_name) or its filter (x_mask).
enum class NodeText { Rule, Filter };

// A condition text as its tree.
struct RuleTree {
    // null: the empty text, or one neither dialect reads
    std::shared_ptr<const kernels::Node> tree;
    // the tree was read in the Spark dialect (a dataset's own filter): it
    // decides how a child joins it, nothing else reads it
    bool spark = false;
    // the clause the node's split added to its parent's text (null: unknown)
    std::shared_ptr<const kernels::Node> clause;
    // the tree of a pandas condition, else null
    const kernels::Node *pandas() const { return spark ? nullptr : tree.get(); }
};

// A text a tree writes for a child, and its tree.
struct WrittenRule {
    std::string text;
    RuleTree read;
};

// The tree of the node's text `which` (the attribute as it is now): the one
// kept when the attribute still holds the text it was kept for, else the text
// read (as a pandas condition, else as a Spark one) and kept with the node.
RuleTree node_rule(nb::handle node, NodeText which);

// The rule of a child: the parent's text `which` (empty for the root) and one
// clause more. A parent joined by "or" stands between parentheses, so the
// child's rule selects the parent's rows and the clause's, nothing else.
// `keep`: the child's tree is built (a node's rule), not only its text (a
// candidate's condition tried once).
WrittenRule joined_rule(nb::handle parent_node, NodeText which, const kernels::Node &clause, bool keep = true);

// Keeps `rule` as the tree of the node's text `which`, whose attribute holds
// `text` (the str object made of rule.text).
void keep_rule(nb::handle node, NodeText which, nb::handle text, const WrittenRule &rule);

// Binds the class of the kept state (_NodeConditions) into `m`, the module
// of the abstract segment tree, which hands it out as node_conditions_class.
void def_node_conditions(nb::module_ &m);
inline constexpr PackageModule node_conditions_module{"zorq_quorvel.core.algorithms.abstract_decision_tree"};
inline ModuleObject node_conditions_class{node_conditions_module, "_NodeConditions"};

// The trees of a rule text handed on for the length of a call: to a tree's
// hook (the simplified name of a listed node), or to the constructor of a
// child that is a tree itself (the exploratory and issue trees, which grow
// their children as they are made). Handed that very text object, the hook
// and node_rule read the trees handed with it instead of the text; handed
// any other text, they read it.
class HandedRule {
public:
    HandedRule(nb::handle text, RuleTree read);
    ~HandedRule();
    HandedRule(const HandedRule &) = delete;
    HandedRule &operator=(const HandedRule &) = delete;
    // Whether trees were handed with `text` (the same object) on this
    // thread; they are copied into `read`.
    static bool of(nb::handle text, RuleTree &read);

private:
    nb::object text_;
    RuleTree read_;
    HandedRule *outer_;
};

// The condition tree of the rule `rule` (a text object; `text` its bytes):
// the one handed with it (HandedRule), else the text read as a pandas
// condition; null for a text that is not one.
std::shared_ptr<const kernels::Node> rule_tree(nb::handle rule, const std::string &text);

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
// `rule` is the text (left as it is when it is no condition), `tree` its
// condition tree (rule_tree).
std::string simplified_rule(const std::string &rule, const kernels::Node *tree, nb::handle categorical,
                            nb::handle continuous, nb::handle cat_sets, const MissingRowsOf &missing_rows);

// The bound of a continuous condition as the literal to write: the bound's
// float when it stands for the same number, else the literal as written (an
// integer beyond 2**53), so a simplified range selects the rows of its rule.
kernels::Node bound_literal(const kernels::Node &literal, nb::handle bound);

// The number a numeric literal of a rule stands for, exactly (an int for an
// integer literal, else a float).
nb::object literal_number(const kernels::Node &literal);

// The body of a DOT quoted string: backslash and double quote escaped.
std::string dot_escaped(const std::string &value);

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
// each child labelled with the clause the child's split added (its kept
// clause; for a child kept without one, the last part of its rule's
// conjunction as written).
nb::str tree_dot(nb::handle tree, const std::string &title, NodeStatement statement);

}  // namespace zq::trees
