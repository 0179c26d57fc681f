// Pieces shared by the segment trees over datasets: the filter clauses that
// a tree hands to its dataset (as condition trees, kernels/condition_grammar.h)
// and the count and segment data of a child under its clause (child_count,
// child_segment_data: a pandas dataset is handed the clause's tree through
// core/datasets/pandas/dataset_state_support.h), the keyword merge of their constructors and the split scoring that the
// drift and metric trees share.
#pragma once

#include "core/algorithms/segment_rules_support.h"
#include "core/datasets/pandas/dataset_state_support.h"
#include "host/host.h"
#include "kernels/condition_grammar.h"

#include <functional>
#include <string>

namespace zq::trees {

// The filter clause "`column` symbol value" in the datasets' condition
// language: numbers (and NumPy booleans) bare as their text, every other value
// a single-quoted literal with backslash, quote and line breaks escaped. A
// column name that a condition cannot quote (a backtick or a line break in
// it) raises ValueError.
nb::str filter_clause(nb::handle column, nb::handle symbol, nb::handle value);

// filter_clause as a tree.
kernels::Node filter_node(nb::handle column, nb::handle symbol, nb::handle value);

// The condition of a child: the parent node's condition (its x_mask: None or
// "" for the root) and one clause more (segment_rules_support.h, joined_rule).
WrittenRule joined_condition(nb::handle parent_node, const kernels::Node &clause, bool keep = true);

// The rows of `dataset` on `segment` where the child's condition `condition`
// (the parent's condition `parent` and `clause`, printed) holds: a pandas
// dataset's own filter_count answers from the parent's kept mask and the
// clause's tree (dataset_state::child_count); any other dataset is called as
// dataset.filter_count(condition, dataset_segment=segment).
nb::object child_count(nb::handle dataset, nb::handle segment, nb::handle parent, const kernels::Node &clause,
                       nb::handle condition);

// dataset.get_segment_data(name=name, mask=child.text, dataset_segment=segment)
// for a child the tree built: a pandas dataset's own get_segment_data answers
// from the child's kept mask or the parent's and the clause's tree
// (dataset_state::child_segment_data); any other dataset, or a subclass that
// overrides get_segment_data or get_eval, is called with the text.
nb::object child_segment_data(nb::handle dataset, nb::handle name, nb::handle segment,
                              const dataset_state::ChildCondition &child);

// The child whose condition a split of `tree` hands to the tree's
// score_condition, for the length of that call (score_split_by_conditions
// sets it). The tree's own score_condition, handed that very text object,
// asks for the child's data by its tree (child_segment_data); a hook of the
// user's is handed the text alone and its calls take the public road.
class ScoredChild {
public:
    ScoredChild(nb::handle tree, const dataset_state::ChildCondition &child);
    ~ScoredChild();
    ScoredChild(const ScoredChild &) = delete;
    ScoredChild &operator=(const ScoredChild &) = delete;
    // The child `tree` is scoring when `condition` is its text (the same
    // object) on this thread; null otherwise.
    static const dataset_state::ChildCondition *of(nb::handle tree, nb::handle condition);

private:
    PyObject *tree_;
    const dataset_state::ChildCondition &child_;
    ScoredChild *outer_;
};

// `named` with every entry of `extra` added; a name in both raises the
// interpreter's TypeError for a keyword given twice to `callee`.
nb::dict merged_keywords(const char *callee, nb::dict named, nb::handle extra);

// The split scoring of the drift and metric trees on datasets: the left
// condition is the split clause, the right one its negation, each joined to
// the node's condition; only the left side is counted, sides of fewer than 2
// rows are not scored, and `score_condition` scores a side. `log_filters`
// adds the "Filter = " lines of the drift tree.
nb::object score_split_by_conditions(nb::handle self, nb::handle anode, nb::handle split_value,
                                     nb::handle split_feature, nb::handle split_symbol, bool log_filters);

}  // namespace zq::trees
