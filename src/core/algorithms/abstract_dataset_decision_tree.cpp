// Module zorq_quorvel.core.algorithms.abstract_dataset_decision_tree: the
// segment tree over the dataset interface. A node holds a filter condition,
// not rows; every count and statistic is asked of the dataset under that
// condition, so the search runs wherever the dataset keeps its data.
//
// A child's condition is built as a tree (filter_node, then joined_rule of
// segment_rules_support.h prints the parent's condition and the clause). Its
// count (child_count) goes to a pandas dataset as C++: the parent's text (the
// key of its kept mask) and the clause's tree, through
// core/datasets/pandas/dataset_state_support.h (child_count), which ands the
// clause's kernel mask (clause_masks_support.h, kernels/clause_mask.h) into
// the parent's. Any other dataset (Spark, a subclass that overrides
// filter_count) is asked through its public filter_count with the printed text.
// The score hooks are handed the child's text; for the length of that call
// the split marks the child (ScoredChild), so the drift and metric trees' own
// hooks ask for its segment data and prediction-cache columns the same way
// (child_segment_data, dataset_state::child_cache_column).
//
// The nodes live in one flat list and refer to each other by index. Growth
// uses an explicit stack; every hook is looked up on the tree, so subclasses
// (the drift and metric trees, users' own) supply the scores.
#include "core/algorithms/tree_hooks_support.h"
#include "core/datasets/abstract_dataset.h"
#include "core/datasets/pandas/dataset_state_support.h"
#include "core/algorithms/segment_types.h"
#include "core/algorithms/abstract_dataset_decision_tree.h"
#include "core/algorithms/dataset_trees_support.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/base_tree_support.h"
#include "core/algorithms/text_and_values_support.h"

#include <cmath>

using namespace zq;
using namespace zq::trees;

namespace zq::trees {

namespace {

// Returns an unset object unless the tree's logger takes level 10, logging's DEBUG. Callers test
// is_valid() before they build a message, so the texts cost nothing in a normal run.
nb::object debug_logger(nb::handle self) {
    nb::object tree_logger = self.attr("logger");
    return truthy(tree_logger.attr("isEnabledFor")(10)) ? tree_logger : nb::object();
}

// Each part goes through str() and nothing is put between them, so callers pass their own spaces;
// a None prints as "None".
nb::str joined(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(nb::str(part));
    return nb::borrow<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr())));
}

// The larger (maximize) or smaller of two side scores, the left kept unless
// the right compares strictly better; a side without score gives the other.
nb::object combined_score(nb::handle self, nb::handle left, nb::handle right) {
    // Two sides without score give None. When maximizing, 0.4 on the left and 0.7 on the right
    // give 0.7. A comparison with NaN is false, so the left score stays in that case.
    if (left.is_none()) return nb::borrow(right);
    if (right.is_none()) return nb::borrow(left);
    bool right_better = truthy(self.attr("maximize")) ? py_gt(right, left) : py_gt(left, right);
    return nb::borrow(right_better ? right : left);
}

}  // namespace

nb::object child_count(nb::handle dataset, nb::handle segment, nb::handle parent, const kernels::Node &clause,
                       nb::handle condition) {
    // An unset result, as distinct from None, means that the dataset did not take the native
    // route. The public filter_count then gets the whole printed condition, which already holds
    // the parent's.
    nb::object count = dataset_state::child_count(dataset, segment, {parent, clause, condition});
    if (count.is_valid()) return count;
    return kw_call(dataset.attr("filter_count"), {condition}, {{"dataset_segment", segment}});
}

nb::object child_segment_data(nb::handle dataset, nb::handle name, nb::handle segment,
                              const dataset_state::ChildCondition &child) {
    nb::object data = dataset_state::child_segment_data(dataset, name, segment, child);
    if (data.is_valid()) return data;
    return kw_call(dataset.attr("get_segment_data"), {},
                   {{"name", name}, {"mask", child.text}, {"dataset_segment", segment}});
}

namespace {
// The innermost marker of this thread. Being thread-local, it keeps trees scored on different
// threads from seeing each other's child.
thread_local ScoredChild *scored_child = nullptr;
}  // namespace

// Remembers the marker it replaces, so a hook that scores another split inside this one gets the
// outer child back afterwards. Markers must therefore end in the reverse order of their creation,
// as local variables do. The tree is held as a bare pointer without a reference, so a marker must
// not outlive the call it surrounds.
ScoredChild::ScoredChild(nb::handle tree, const dataset_state::ChildCondition &child)
    : tree_(tree.ptr()), child_(child), outer_(scored_child) {
    scored_child = this;
}

ScoredChild::~ScoredChild() { scored_child = outer_; }

const dataset_state::ChildCondition *ScoredChild::of(nb::handle tree, nb::handle condition) {
    ScoredChild *current = scored_child;
    // The condition is matched by identity, not by equal text: a hook that passes on a copy or a
    // changed condition gets nullptr and has to take the route for ordinary conditions. The tree
    // is checked as well, because a hook may ask on behalf of another tree.
    if (!current || current->tree_ != tree.ptr() || !condition.is(current->child_.text)) return nullptr;
    return &current->child_;
}

// The filter condition of one split: the rule's clause, with texts between
// single quotes.
nb::str filter_clause(nb::handle column, nb::handle symbol, nb::handle value) {
    return text(kernels::print_condition(filter_node(column, symbol, value)));
}

kernels::Node filter_node(nb::handle column, nb::handle symbol, nb::handle value) {
    return rule_clause(column, symbol, rule_value(value, '\''));
}

WrittenRule joined_condition(nb::handle parent_node, const kernels::Node &clause, bool keep) {
    return joined_rule(parent_node, NodeText::Filter, clause, keep);
}

// Works on a copy, so the caller's dictionary stays as it was; an unset or None extra gives just
// that copy. A name found in both is refused with the TypeError Python itself raises for a
// repeated keyword, rather than one value silently winning.
nb::dict merged_keywords(const char *callee, nb::dict named, nb::handle extra) {
    nb::dict merged = nb::borrow<nb::dict>(named.attr("copy")());
    if (extra.is_valid() && !extra.is_none())
        for (auto [key, value] : nb::borrow<nb::dict>(extra)) {
            if (merged.contains(key))
                raise_type_error(std::string(callee) + "() got multiple values for keyword argument '" + str_of(key) +
                                 "'");
            merged[key] = value;
        }
    return merged;
}

// Scores one candidate split and returns (row counts, None as score detail, (left score, right
// score), combined score), the four parts offer_candidate unpacks. The children are not built
// here: they exist only as conditions until build_decision_tree picks the winner.
nb::object score_split_by_conditions(nb::handle self, nb::handle anode, nb::handle split_value,
                                     nb::handle split_feature, nb::handle split_symbol, bool log_filters) {
    kernels::Node left_clause = filter_node(split_feature, split_symbol, split_value);
    // The right side is derived from the left clause, so the two cannot drift apart: <= on the
    // left goes with its opposite on the right.
    kernels::Node right_clause = kernels::negation(left_clause);
    nb::object parent = anode.attr("x_mask");
    // The last argument tells joined_rule not to keep these rules, as they belong to a candidate
    // that may lose. create_split_node builds the winner's condition again with the default.
    nb::object left_condition = text(joined_condition(anode, left_clause, false).text);
    nb::object right_condition = text(joined_condition(anode, right_clause, false).text);
    nb::object left_count =
        child_count(anode.attr("x_dataset"), self.attr("dataset_segment"), parent, left_clause, left_condition);
    // Taken by subtraction, which saves a second query per candidate: a node of 100 rows with 30
    // on the left has 70 on the right. Rows of the node that the left clause does not select,
    // whatever the reason, are counted here.
    nb::object right_count = anode.attr("number_of_samples") - left_count;
    nb::object counts = nb::make_tuple(left_count, right_count);
    nb::object two = nb::int_(2);
    // A side needs at least two rows. For a split into 1 and 99 both side scores and the combined
    // score are None and no scoring hook is called; zorq_better_split_score then refuses the
    // candidate.
    if (py_gt(two, left_count) || py_gt(two, right_count))
        return nb::make_tuple(counts, nb::none(), nb::make_tuple(nb::none(), nb::none()), nb::none());
    nb::object log = debug_logger(self);
    nb::str rule = joined({split_feature, nb::str(" "), split_symbol, nb::str(" "), split_value});
    if (log.is_valid())
        log.attr("debug")(joined({rule, nb::str(" = "), left_count, nb::str(" members not "), rule, nb::str(" = "),
                                  right_count, nb::str(" members")}));
    nb::object min_samples = self.attr("min_samples");
    // A side of exactly min_samples rows counts as large.
    bool left_large = !py_gt(min_samples, left_count), right_large = !py_gt(min_samples, right_count);
    nb::object left_score = nb::none(), right_score = nb::none(), score;
    auto log_left = [&]() {
        if (!log.is_valid()) return;
        log.attr("debug")(joined({nb::str("Score where "), rule, nb::str(" is "), left_score}));
        if (log_filters) log.attr("debug")(joined({nb::str("Filter = "), left_condition}));
    };
    auto log_right = [&]() {
        if (!log.is_valid()) return;
        log.attr("debug")(joined({nb::str("Score where not ("), rule, nb::str(") is "), right_score}));
        if (log_filters) log.attr("debug")(joined({nb::str("Filter = "), right_condition}));
    };
    const dataset_state::ChildCondition left{parent, left_clause, left_condition};
    const dataset_state::ChildCondition right{parent, right_clause, right_condition};
    auto score_child = [&](const dataset_state::ChildCondition &child) {
        // The marker has to be a named variable so that it lasts until the hook has returned; a
        // temporary would end before the call. The hook gets the very text object stored in the
        // child, which ScoredChild::of recognises by identity.
        ScoredChild scoring(self, child);
        return replaceable(self, "score_condition", trees::kTreeHook)(child.text);
    };
    // With both sides large, or both small, both are scored and compared. When only one reaches
    // min_samples, that one alone is scored and decides: with min_samples 50 and counts of 30 and
    // 70 the left score stays None. With counts of 20 and 25 both are still scored.
    if (left_large == right_large) {
        left_score = score_child(left);
        right_score = score_child(right);
        log_left();
        log_right();
        score = combined_score(self, left_score, right_score);
    } else if (left_large) {
        left_score = score_child(left);
        log_left();
        score = left_score;
    } else {
        right_score = score_child(right);
        log_right();
        score = right_score;
    }
    return nb::make_tuple(counts, nb::none(), nb::make_tuple(left_score, right_score), score);
}

}  // namespace zq::trees

namespace {

struct ModuleObjects {
    nb::object tree_node, split_mode;
};
// Allocated once and never deleted, so no static destructor releases Python objects after the
// interpreter has shut down.
ModuleObjects &module_objects() {
    static auto *objects = new ModuleObjects();
    return *objects;
}

nb::object dataset_segments() { return datasets::dataset_segment_enum.get(); }

// Covers both ways a node can lack a name, None and a text of length zero; enter_segment lists
// such a node as "all".
bool is_empty_text(nb::handle value) { return value.is_none() || py_len(value) == 0; }

// ---------------------------------------------------------------- TreeNode

void node_init(nb::handle self, nb::handle x_dataset, nb::handle x_mask, nb::handle y_dataset, nb::handle y_mask,
               nb::handle depth, nb::handle segment_name, nb::handle dataset_segment, nb::handle number_of_samples) {
    self.attr("x_dataset") = x_dataset;
    self.attr("x_mask") = x_mask;
    self.attr("y_dataset") = y_dataset;
    self.attr("y_mask") = y_mask;
    // A negative index stands for no parent. link_child overwrites it when the node is hung under
    // another, so after growth only the root keeps it.
    self.attr("parent_index") = -1;
    self.attr("child_indices") = nb::list();
    self.attr("score") = nb::none();
    self.attr("segment_name") = segment_name;
    // create_split_node passes the count it has already worked out, which saves a query here. The
    // root is built without one, so the dataset is asked to count the rows under the node's mask.
    if (number_of_samples.is_none())
        self.attr("number_of_samples") =
            kw_call(x_dataset.attr("filter_count"), {x_mask}, {{"dataset_segment", dataset_segment}});
    else
        self.attr("number_of_samples") = number_of_samples;
    self.attr("depth") = depth;
}

// A node is a leaf until link_child adds to its child_indices, so the answer changes while the
// tree grows.
bool node_isleaf(nb::handle self) { return py_len(self.attr("child_indices")) == 0; }

// ---------------------------------------------------------------- BaseDecisionTree: construction and defaults

nb::object segment_count(nb::handle x, nb::handle dataset_segment) {
    // The count of the whole chosen segment, before any node condition. A value equal to none of
    // the four members raises ValueError, which stops the construction of the tree.
    nb::object segments = dataset_segments();
    if (py_eq(dataset_segment, segments.attr("ALL"))) return x.attr("number_of_samples");
    if (py_eq(dataset_segment, segments.attr("VALIDATION"))) return x.attr("number_of_validation_samples");
    if (py_eq(dataset_segment, segments.attr("TRAINING"))) return x.attr("number_of_training_samples");
    if (py_eq(dataset_segment, segments.attr("TESTING"))) return x.attr("number_of_testing_samples");
    raise_value_error("Unknown segment " + str_of(dataset_segment));
}

// The unnamed last parameter takes the remaining keywords and drops them. Derived trees can thus
// hand their whole configuration on, entries such as encoders included, without this constructor
// having to know them.
void tree_init(nb::handle self, nb::handle x, nb::handle y, nb::handle min_samples, nb::handle max_depth,
               nb::handle disjoint_mask, nb::handle dataset_segment, nb::handle cont_split_mode, nb::dict) {
    self.attr("x") = x;
    self.attr("y") = y;
    self.attr("nodes") = nb::list();
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("disjoint_mask") = disjoint_mask;
    self.attr("dataset_segment") = dataset_segment;
    self.attr("continuous_split_mode") = cont_split_mode;
    self.attr("number_of_samples") = segment_count(x, dataset_segment);
    self.attr("logger") = logger(nb::cast<std::string>(self.type().attr("__name__")));
}

bool always_true(nb::handle, nb::handle) { return true; }
nb::object no_answer(nb::handle, nb::handle) { return nb::none(); }
nb::object no_split_answer(nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); }
bool base_better_split_score(nb::handle, nb::handle ascore1, nb::handle ascore2, nb::handle, nb::handle) {
    return py_gt(ascore1, ascore2);
}
// Stops at min_samples itself: with min_samples 10, a node of 10 rows is not split.
// zorq_stop_split draws the line one row lower and stops at 9.
bool base_stop_split(nb::handle self, nb::handle anode) {
    return !py_gt(anode.attr("number_of_samples"), self.attr("min_samples"));
}
nb::str base_get_real_name(nb::handle, nb::handle, nb::handle avalue) { return nb::str(avalue); }
bool base_is_node_segment_valid(nb::handle, nb::handle anode) { return truthy(anode.attr("isleaf")()); }
nb::object base_simplify_segment_name(nb::handle, nb::handle asegment_name) { return nb::borrow(asegment_name); }
nb::str base_get_title(nb::handle) { return nb::str("Abstract Decision Tree"); }

// ---------------------------------------------------------------- growth

nb::object create_split_node(nb::handle self, nb::handle anode, nb::handle asplit_value, nb::handle split_symbol,
                             nb::handle column_name) {
    // The label goes into the segment name only; the filter below keeps the raw value. For an
    // encoded column the name therefore shows the decoded category while the condition compares
    // with the code stored in the data.
    nb::object label = replaceable(self, "get_real_name", trees::kTreeHook)(column_name, asplit_value);
    nb::object parent_condition = anode.attr("x_mask");
    kernels::Node clause = filter_node(column_name, split_symbol, asplit_value);
    WrittenRule filter = joined_condition(anode, clause);
    nb::object condition = text(filter.text);
    // Without disjoint_mask the child carries no condition for the comparison dataset; with it,
    // both datasets are filtered by the same text.
    nb::object comparison_condition = truthy(self.attr("disjoint_mask")) ? condition : nb::none();
    WrittenRule rule =
        joined_rule(anode, NodeText::Rule, rule_clause(column_name, split_symbol, label_value(label)));
    nb::object name = text(rule.text);
    nb::object log = debug_logger(self);
    if (log.is_valid()) log.attr("debug")(nb::str("Creating split ") + name);
    nb::object x = self.attr("x"), dataset_segment = self.attr("dataset_segment");
    nb::object child = kw_call(module_objects().tree_node, {},
                   {{"x_dataset", x},
                    {"x_mask", condition},
                    {"y_dataset", self.attr("y")},
                    {"y_mask", comparison_condition},
                    {"depth", anode.attr("depth") + nb::int_(1)},
                    {"segment_name", name},
                    {"dataset_segment", dataset_segment},
                    {"number_of_samples", child_count(x, dataset_segment, parent_condition, clause, condition)}});
    // Stores the built rules on the child beside the text objects set as its x_mask and
    // segment_name. joined_rule starts from a node's rule when this child is split in turn, and
    // enter_segment reads the name's rule through node_rule.
    keep_rule(child, NodeText::Filter, condition, filter);
    keep_rule(child, NodeText::Rule, name, rule);
    return child;
}

// Links a new child under the node at `parent_index` and returns its index.
Py_ssize_t link_child(nb::handle nodes, nb::handle parent, Py_ssize_t parent_index, nb::handle child) {
    child.attr("parent_index") = parent_index;
    // The index is the length before the append, so nothing else may be added to the list in
    // between: with three nodes present the child becomes number 3.
    Py_ssize_t index = py_len(nodes);
    parent.attr("child_indices").attr("append")(index);
    nodes.attr("append")(child);
    return index;
}

// Grows the tree from the root with an explicit stack. Each popped node is either left as a leaf
// or given two children, which are linked into the flat list and pushed in turn. Calling it again
// starts over with a fresh list.
void build_decision_tree(nb::handle self) {
    nb::list nodes;
    // Published on the tree before it is filled, so hooks called during growth see the nodes made
    // so far.
    self.attr("nodes") = nodes;
    nb::object x = self.attr("x");
    // The root gets the comparison dataset only with disjoint_mask. It is given no count, so
    // node_init asks for one.
    nb::object root = kw_call(module_objects().tree_node, {},
                              {{"x_dataset", x},
                               {"y_dataset", truthy(self.attr("disjoint_mask")) ? self.attr("y") : nb::none()},
                               {"dataset_segment", self.attr("dataset_segment")}});
    nodes.append(root);
    // Has to come before the loop, because a stop_split hook may read the score: zorq_stop_split
    // ends at once on a node whose score is None.
    root.attr("score") = replaceable(self, "calculate_score", trees::kTreeHook)(root);
    std::vector<std::pair<nb::object, Py_ssize_t>> pending{{root, 0}};
    while (!pending.empty()) {
        // Copies the entry out before the pop destroys it; a reference would also dangle once the
        // pushes below make the vector reallocate.
        auto [current, current_index] = pending.back();
        pending.pop_back();
        if (truthy(replaceable(self, "stop_split", trees::kTreeHook)(current))) continue;
        nb::object log = debug_logger(self);
        if (log.is_valid()) {
            nb::object name = current.attr("segment_name");
            log.attr("debug")(joined({nb::str("Expanding node "), is_empty_text(name) ? nb::object(nb::str("root")) : name,
                                      nb::str(" with "), current.attr("number_of_samples"),
                                      nb::str(" samples and score = "), current.attr("score")}));
        }
        nb::object best = replaceable(self, "find_best_split", trees::kTreeHook)(current);
        // No candidate was accepted, so the node stays a leaf.
        if (best.is_none()) continue;
        // (row counts, score detail, feature, value, score, (left score, right score)), as the search returns it
        auto [counts, score_detail, column, value, score, side_scores] = unpack_to<6>(best);
        if (log.is_valid())
            log.attr("debug")(joined({nb::str("Best split is for feature "), column, nb::str(" for value "), value,
                                      nb::str(" with score "), score}));
        const char *left_symbol, *right_symbol;
        // The symbols must agree with the ones the split was scored under, == for a category and
        // <= for a threshold in the zorq_score_split functions. Otherwise the children would not
        // be the sides that the scores and counts describe.
        if (truthy(x.attr("is_categorical_feature")(column))) {
            left_symbol = "==";
            right_symbol = "!=";
        } else if (truthy(x.attr("is_continuous_feature")(column))) {
            left_symbol = "<=";
            right_symbol = ">";
        } else {
            // A feature that is neither categorical nor continuous has no symbols to split with,
            // so the node stays a leaf.
            continue;
        }
        // The side scores found during the search are given to the children as they are, so no
        // child is scored again. A side that was too small to score has None here and
        // zorq_stop_split will not split it further.
        auto [left_score, right_score] = unpack_to<2>(side_scores);
        nb::object left = replaceable(self, "create_split_node", trees::kTreeHook)(current, value, nb::str(left_symbol), column);
        left.attr("score") = left_score;
        nb::object right = replaceable(self, "create_split_node", trees::kTreeHook)(current, value, nb::str(right_symbol), column);
        right.attr("score") = right_score;
        Py_ssize_t left_index = link_child(nodes, current, current_index, left);
        Py_ssize_t right_index = link_child(nodes, current, current_index, right);
        // The right child is pushed first so that the left one is popped first, which makes growth
        // depth-first from the left. The root 0 gets children 1 and 2; if node 1 splits, its
        // children become 3 and 4 before node 2 is looked at.
        pending.emplace_back(right, right_index);
        pending.emplace_back(left, left_index);
    }
}

// ---------------------------------------------------------------- split search

// The best candidate so far: its score, its row counts, and the record
// find_best_split returns (counts, score detail, feature, value, score, side
// scores); all None before the first candidate wins.
struct BestSplit {
    nb::object score = nb::none(), counts = nb::none(), record = nb::none();
};

// pandas.isna covers None, NaN, NaT and pandas' NA alike, which a comparison with NaN would not.
bool is_missing(nb::handle value) { return truthy(imp("pandas.isna")(value)); }

// Offers one candidate to the tree's comparison and keeps it when it wins.
void offer_candidate(nb::handle self, nb::handle log, BestSplit &best, nb::handle feature, nb::handle value,
                     nb::handle result, bool continuous) {
    // (row counts, score detail, (left score, right score), score), as the scoring hooks return it
    auto [counts, score_detail, side_scores, score] = unpack_to<4>(result);
    if (log.is_valid()) {
        if (continuous)
            log.attr("debug")(joined({nb::str("Split Score at "), value, nb::str(" = "), score}));
        else
            log.attr("debug")(joined({nb::str("Split Score = "), score}));
    }
    // For the first candidate the best score and best counts are both None, so a
    // better_split_score override has to accept None as its second and fourth argument.
    if (!truthy(replaceable(self, "better_split_score", trees::kTreeHook)(score, best.score, counts, best.counts))) return;
    if (log.is_valid())
        log.attr("debug")(joined({nb::str("Previous Best Split \""), best.record, nb::str("\"")}));
    best.score = score;
    best.counts = counts;
    // The order changes here: the hook returns the side scores before the score, while this record
    // holds the score first and the side scores last. build_decision_tree unpacks it by position.
    best.record = nb::make_tuple(counts, score_detail, feature, value, score, side_scores);
}

void search_categorical(nb::handle self, nb::handle anode, nb::handle feature, nb::handle log, BestSplit &best) {
    nb::object dataset = anode.attr("x_dataset");
    // Asks for the categories under the node's own condition, so a category already split away
    // higher up is not tried again.
    nb::object categories = kw_call(dataset.attr("get_feature_categories"), {},
                                    {{"name", feature},
                                     {"dataset_segment", self.attr("dataset_segment")},
                                     {"mask", anode.attr("x_mask")}});
    if (log.is_valid()) {
        log.attr("debug")(joined({nb::str("Testing split on categorical column \""), feature, nb::str("\"")}));
        log.attr("debug")(joined({nb::str("'"), feature, nb::str("' split values = "), categories}));
    }
    // The length includes a missing value if the dataset lists one. A list of "a" and a missing
    // value therefore passes, and the loop below tries the single split on "a".
    if (py_len(categories) <= 1) {
        if (log.is_valid()) log.attr("debug")(nb::str("No split"));
        return;
    }
    // Each category is tried against all the others together. With just "a" and "b" the two
    // candidates are mirror images; if they score equally, zorq_better_split_score keeps the
    // first, since their size differences are equal too.
    for (nb::handle category : categories) {
        // a missing value is no category a condition can name: its rows stay
        // on the "!=" side of every other category
        if (is_missing(category)) continue;
        nb::object result = replaceable(self, "score_split_categorical", trees::kTreeHook)(anode, category, feature);
        offer_candidate(self, log, best, feature, category, result, false);
    }
}

// The quantile levels of a node: i * step for i = 1, 2, ... below floor(1 / step).
nb::list quantile_levels(double step) {
    // A step of 0.25 gives floor(4) = 4 and the levels 0.25, 0.5 and 0.75; a step of 0.3 gives
    // floor(3.33) = 3 and the levels 0.3 and 0.6. A step above 0.5 gives no level at all.
    nb::list levels;
    double count = std::floor(1.0 / step);
    for (double i = 1; i < count; ++i) levels.append(nb::float_(i * step));
    return levels;
}

// Returns the thresholds to try for one feature: the distinct quantiles of the node's rows, or a
// single central value when there are none or the tree is in median mode. The list can be empty,
// and search_continuous then offers nothing.
nb::list continuous_candidates(nb::handle self, nb::handle anode, nb::handle feature, nb::handle log) {
    nb::object dataset = anode.attr("x_dataset"), segment = self.attr("dataset_segment"), mask = anode.attr("x_mask");
    nb::object percentiles = module_objects().split_mode.attr("PERCENTILES");
    nb::list levels;
    nb::list values;
    if (py_eq(self.attr("continuous_split_mode"), percentiles)) {
        double rows = nb::cast<double>(nb::float_(anode.attr("number_of_samples")));
        if (rows <= 0) return values;  // a node without rows has no threshold
        // The step is the share of the node that min_samples rows make up, but at least 0.01,
        // which caps the number of levels at 99. With min_samples 50, a node of 1000 rows gets a
        // step of 0.05 and 19 levels, while one of 10000 rows would get 0.005 and is held at 0.01.
        double step = std::max(nb::cast<double>(nb::float_(self.attr("min_samples"))) / rows, 0.01);
        if (log.is_valid()) log.attr("debug")(joined({nb::str("Quantile Step = "), nb::float_(step)}));
        levels = quantile_levels(step);
        if (py_len(levels) > 0) {
            nb::object quantiles = kw_call(dataset.attr("quantiles"), {feature, levels, segment}, {{"mask", mask}});
            // In a column with many repeated values several levels fall on the same value;
            // numpy.unique leaves one of each, in rising order, so that no threshold is scored
            // twice.
            nb::object distinct = imp("numpy.unique")(imp("numpy.asarray")(quantiles, nb::arg("dtype") = imp("builtins.float")));
            for (nb::handle value : distinct.attr("tolist")())
                if (!std::isnan(nb::cast<double>(value))) values.append(value);
        }
    } else {
        // In this mode the level serves the log line only: values stays empty and the median is
        // fetched below.
        levels.append(nb::float_(0.5));
    }
    if (log.is_valid()) log.attr("debug")(joined({nb::str("Quantiles = "), levels}));
    // Also reached in percentile mode when no usable quantile came out. With 60 rows and
    // min_samples 50 the step is 0.83, there are no levels, and the median is tried instead.
    if (py_len(values) == 0) {
        nb::object value = kw_call(dataset.attr("median"), {feature, segment}, {{"mask", mask}});
        // A threshold equal to the maximum would put every row on the <= side. The mean of values
        // that differ lies below their maximum: for 1, 5, 5 the median is 5, and the mean of about
        // 3.67 separates one row from two.
        if (py_eq(value, kw_call(dataset.attr("feature_max"), {feature, segment}, {{"mask", mask}})))
            value = kw_call(dataset.attr("mean"), {feature, segment}, {{"mask", mask}});
        if (!is_missing(value)) values.append(value);
    }
    return values;
}

void search_continuous(nb::handle self, nb::handle anode, nb::handle feature, nb::handle log, BestSplit &best) {
    if (log.is_valid())
        log.attr("debug")(joined({nb::str("Testing split on continuous column "), feature, nb::str(" using "),
                                  self.attr("continuous_split_mode")}));
    // A feature with a single value in this node cannot be divided by any threshold, so the
    // quantile and scoring queries are skipped.
    nb::object identical = kw_call(anode.attr("x_dataset").attr("all_identical"), {feature, self.attr("dataset_segment")},
                                   {{"mask", anode.attr("x_mask")}});
    if (truthy(identical)) {
        if (log.is_valid()) log.attr("debug")(nb::str("No split"));
        return;
    }
    nb::list values = continuous_candidates(self, anode, feature, log);
    if (log.is_valid())
        log.attr("debug")(joined({feature, nb::str(" split values = "), values, nb::str(" , "), nb::int_(py_len(values))}));
    for (nb::handle value : values) {
        nb::object result = replaceable(self, "score_split_continuous", trees::kTreeHook)(anode, value, feature);
        offer_candidate(self, log, best, feature, value, result, true);
    }
}

nb::object find_best_split(nb::handle self, nb::handle anode) {
    BestSplit best;
    nb::object x = self.attr("x");
    nb::object log = debug_logger(self);
    // One best candidate is carried through all the features, so they compete directly and
    // find_best_split returns the overall winner. On a full tie under the zorq rules the earlier
    // feature in feature_names stays.
    for (nb::handle feature : x.attr("feature_names")) {
        if (!truthy(replaceable(self, "is_split_feature", trees::kTreeHook)(feature))) continue;
        require_rule_name(feature);  // a feature no rule can name is refused, not left out
        if (truthy(x.attr("is_categorical_feature")(feature)))
            search_categorical(self, anode, feature, log, best);
        else if (truthy(x.attr("is_continuous_feature")(feature)))
            search_continuous(self, anode, feature, log, best);
        if (log.is_valid()) log.attr("debug")(joined({nb::str("Best Split '"), best.record, nb::str("'")}));
    }
    // Still None when no candidate won, which build_decision_tree reads as a leaf.
    return best.record;
}

// ---------------------------------------------------------------- listings and DOT text

void enter_segment(nb::handle self, nb::dict listing, nb::handle node, bool simplify) {
    // Writes one node into the listing. get_segments and get_all_segments both pass this function
    // to their shared walks, which choose the nodes. Since the listing is a dictionary, a node
    // whose key is already present replaces that entry.
    nb::object name = node.attr("segment_name");
    nb::object key;
    if (is_empty_text(name)) {
        key = nb::str("all");
    } else if (simplify) {
        // the tree's own simplify_segment_name reads the node's kept tree
        HandedRule handed(name, node_rule(node, NodeText::Rule));
        key = replaceable(self, "simplify_segment_name", trees::kTreeHook)(name);
    } else {
        key = name;
    }
    nb::object parent = node.attr("parent_index");
    // The root's parent index is -1, which as a Python index would fetch the last node of the
    // list; the sign test gives None instead.
    nb::object parent_rule = py_gt(nb::int_(0), parent) ? nb::none() : nb::object(getitem(self.attr("nodes"), parent).attr("segment_name"));
    nb::object summary = trees::segment_summary_class.get();
    listing[key] = kw_call(summary, {},
                           {{"business_rule_or_mask", nb::none()},
                            {"score", node.attr("score")},
                            {"number_of_samples", node.attr("number_of_samples")},
                            {"total_number_of_samples", self.attr("x").attr("number_of_samples")},
                            {"raw_business_rule", name},
                            {"parent_business_rule", parent_rule}});
}

nb::dict get_segments(nb::handle self, nb::handle simplify) {
    return list_valid_segments(self, simplify, &enter_segment);
}

nb::dict get_all_segments(nb::handle self, nb::handle simplify, nb::handle include_segments_below_min) {
    return list_all_segments(self, simplify, include_segments_below_min, &enter_segment);
}

// Writes one node in DOT form. A score of 0.25 prints as 0.2500 and a missing one as None. Red
// marks a node for which the tree's exceeds_threshold hook is true, and a square one with fewer
// rows than min_samples: 49 rows under a minimum of 50 give a square, 50 a circle.
std::string node_statement(nb::handle self, nb::handle node, Py_ssize_t index) {
    nb::object score = node.attr("score");
    std::string score_text = score.is_none() ? "None" : format_of(score, "0.4f");
    std::string colour = truthy(replaceable(self, "exceeds_threshold", trees::kTreeHook)(node)) ? "red" : "blue";
    std::string shape = py_gt(self.attr("min_samples"), node.attr("number_of_samples")) ? "square" : "circle";
    return std::to_string(index) + " [label = \"score = " + score_text + "\nsize = " +
           format_of(node.attr("number_of_samples")) + "\", color = " + colour + ", shape=" + shape + "]\n";
}

nb::str as_dot(nb::handle self) { return tree_dot(self, str_of(replaceable(self, "get_title", trees::kTreeHook)()), &node_statement); }

// ---------------------------------------------------------------- ZorqBaseDecisionTree

// The category set of a feature when the tree has encoders: the decoded
// categories of an encoded feature, the feature's own categories otherwise.
nb::object category_set(nb::handle x, nb::handle encoders, nb::handle name) {
    nb::object categories = x.attr("get_feature_categories")(name);
    bool encoded = !encoders.is_none() && py_contains(encoders, name);
    nb::list present;
    for (nb::handle category : categories) {
        // Missing values are left out before the conversion below, as int() raises on NaN and
        // None.
        if (is_missing(category)) continue;
        // The decoder is handed integer codes, so a code the dataset returns as 2.0 is turned into
        // 2 first.
        present.append(encoded ? imp("builtins.int")(category) : nb::borrow(category));
    }
    if (!encoded) return nb::set(present);
    return nb::set(getitem(encoders, name).attr("inverse_transform")(present));
}

// Sets the scoring rules and the category sets on the tree, then runs the base constructor for the
// dataset, the limits and the node list. Keywords it does not name itself stay in config, where
// the naming hooks look for encoders.
void zorq_init(nb::handle self, nb::handle x, nb::handle y, nb::handle threshold, nb::handle stop_min_threshold,
               nb::handle stop_max_threshold, nb::handle min_samples, nb::handle max_depth, nb::handle maximize,
               nb::handle find_most_granular, nb::handle dataset_segment, nb::handle cont_split_mode,
               nb::handle split_on_features, nb::dict kwargs) {
    // A copy, so later changes to the caller's dictionary do not reach the tree.
    nb::dict config = nb::borrow<nb::dict>(kwargs.attr("copy")());
    self.attr("config") = config;
    self.attr("maximize") = maximize;
    self.attr("find_most_granular") = find_most_granular;
    self.attr("threshold") = threshold;
    self.attr("stop_min_threshold") = stop_min_threshold;
    self.attr("stop_max_threshold") = stop_max_threshold;
    nb::list numeric;
    for (nb::handle name : x.attr("all_feature_names"))
        if (truthy(x.attr("is_numerical")(name))) numeric.append(name);
    self.attr("num_dtypes") = numeric;
    // None means that every feature in feature_names may be split on. An empty sequence is kept as
    // given and allows none.
    self.attr("split_on_features") = split_on_features.is_none() ? x.attr("feature_names") : nb::borrow(split_on_features);
    nb::dict cat_sets;
    // Without an encoders entry cat_sets stays an empty dictionary. An entry that is None still
    // fills it, with the features' own categories.
    if (config.contains("encoders")) {
        nb::object encoders = config["encoders"];
        for (nb::handle name : x.attr("categorical_features")) cat_sets[name] = category_set(x, encoders, name);
    }
    self.attr("cat_sets") = cat_sets;
    nb::dict named;
    named["x"] = x;
    named["y"] = y;
    named["min_samples"] = min_samples;
    named["max_depth"] = max_depth;
    named["dataset_segment"] = dataset_segment;
    named["cont_split_mode"] = cont_split_mode;
    // Calls the base constructor kept when the class was built. A disjoint_mask given by the
    // caller is not among the named arguments: it arrives in kwargs and reaches tree_init through
    // config.
    call_kw(dataset_trees::base_tree_init.get(), nb::make_tuple(self), merged_keywords("__init__", named, config));
}

}  // namespace

bool dataset_trees::zorq_is_split_feature(nb::handle self, nb::handle acolumn) {
    return py_contains(self.attr("split_on_features"), acolumn);
}

namespace {

// The row counts of a split's two sides, as better_split_score is handed
// them (`argument` names the parameter in a refusal).
struct SplitSizes {
    nb::object left, right;
};

// Checks the pair before use, so a malformed value from an overriding hook is refused with the
// argument's name instead of failing later in the subtraction.
SplitSizes split_sizes(nb::handle counts, const char *argument) {
    auto [left, right] = record_fields<2>(counts, std::string("better_split_score's ") + argument,
                                          "a pair (rows left, rows right)");
    return {left, right};
}

// A score that is None or NaN is never accepted; any accepted score beats an
// absent best. Equal scores prefer the split whose sides differ less in size.
bool zorq_better_split_score(nb::handle self, nb::handle ascore1, nb::handle ascore2, nb::handle split1,
                             nb::handle split2) {
    if (is_nan_or_none(ascore1)) return false;
    if (ascore2.is_none()) return true;
    if (py_eq(ascore1, ascore2)) {
        // Without both sizes a tie cannot be settled, and the current best stays.
        if (split1.is_none() || split2.is_none()) return false;
        SplitSizes first = split_sizes(split1, "split1"), second = split_sizes(split2, "split2");
        nb::object absolute = imp("builtins.abs");
        // A new split into 50 and 50 differs by 0 and beats an equally scored one into 20 and 80,
        // which differs by 60. The comparison is strict, so equal differences keep the current
        // best.
        return py_gt(absolute(second.left - second.right), absolute(first.left - first.right));
    }
    return truthy(self.attr("maximize")) ? py_gt(ascore1, ascore2) : py_gt(ascore2, ascore1);
}

// The literal of a split value in the tree's rules: an encoded column's
// decoded category, otherwise the value itself, each written in its own type.
nb::str zorq_get_real_name(nb::handle self, nb::handle afeature, nb::handle avalue) {
    nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
    if (config.contains("encoders")) {
        nb::object encoders = config["encoders"];
        if (truthy(encoders) && py_contains(encoders, afeature)) {
            nb::list code;
            // The decoder works on sequences, so the code goes in as a list of one integer and the
            // first result is taken out. A threshold that arrives as 3.0 is looked up as code 3.
            code.append(imp("builtins.int")(avalue));
            nb::object decoded = getitem(getitem(encoders, afeature).attr("inverse_transform")(code), 0);
            return text(rule_literal(decoded));
        }
    }
    return text(rule_literal(avalue));
}

// How the missing rows of a feature of one dataset answer its exclusions:
// a pandas back end's column says; another back end's values may answer
// either way.
MissingRows dataset_missing_rows(nb::handle dataset, nb::handle feature) {
    // No dataset means no rows that could be missing, so a tree without a comparison dataset is
    // judged by its base dataset alone.
    if (dataset.is_none() || !nb::hasattr(dataset, "feature")) return MissingRows::Absent;
    nb::object values = dataset.attr("feature")(feature);
    if (!zq::isinstance(values, imp("pandas.Series"))) return MissingRows::Unknown;
    return missing_rows_of_series(values);
}

// The missing rows of a categorical feature over the datasets the tree's
// rules select from, worked out once per tree and feature.
MissingRows tree_missing_rows(nb::handle self, nb::handle feature) {
    return kept_missing_rows(self, feature, [&]() {
        MissingRows missing = dataset_missing_rows(self.attr("x"), feature);
        nb::object y = nb::getattr(self, "y", nb::none());
        // When both names refer to the same object, its column has already been examined.
        // Otherwise the two answers are merged, because a rule has to hold for the rows of either
        // dataset.
        if (!y.is(self.attr("x"))) missing = combined_missing_rows(missing, dataset_missing_rows(y, feature));
        return missing;
    });
}

// The categories of every dataset the rules select from: a comparison
// dataset's own category is selected by exclusions, not by the base's
// remaining categories. Worked out once per tree.
nb::object naming_category_sets(nb::handle self) {
    nb::object cat_sets = self.attr("cat_sets");
    nb::object x = self.attr("x"), y = nb::getattr(self, "y", nb::none());
    nb::dict config = nb::borrow<nb::dict>(self.attr("config"));
    // The base's sets are enough when there is no separate comparison dataset, and without an
    // encoders entry cat_sets is empty, so there is nothing to join.
    if (y.is_none() || y.is(x) || !nb::isinstance<nb::dict>(cat_sets) || !config.contains("encoders")) return cat_sets;
    nb::object kept = nb::getattr(self, "_naming_cat_sets", nb::none());
    if (!kept.is_none()) return kept;
    nb::dict joined;
    for (auto [name, values] : nb::borrow<nb::dict>(cat_sets)) {
        // Builds a new set, so that adding the comparison dataset's categories leaves the tree's
        // cat_sets untouched. With a and b in the base and b and c in the comparison, the joined
        // set is a, b and c. A feature the comparison dataset lacks keeps the base's set.
        nb::set categories = nb::borrow<nb::set>(imp("builtins.set")(values));
        if (py_contains(y.attr("all_feature_names"), name))
            for (nb::handle value : category_set(y, config["encoders"], name)) categories.add(value);
        joined[name] = categories;
    }
    // Kept on the tree, so later names do not query the comparison dataset's categories again. A
    // change to cat_sets after the first name is not picked up.
    nb::setattr(self, "_naming_cat_sets", joined);
    return joined;
}

nb::str zorq_simplify_segment_name(nb::handle self, nb::handle asegment_name, nb::handle) {
    nb::object x = self.attr("x");
    // Passed as a function so that a column is examined only if the simplification asks about it.
    // Without a feature the answer is Unknown, the one that promises nothing about missing rows.
    MissingRowsOf missing_rows = [&](nb::handle feature) {
        return feature.is_none() ? MissingRows::Unknown : tree_missing_rows(self, feature);
    };
    nb::object cat_sets = naming_category_sets(self);
    const std::string rule = str_of(asegment_name);
    // An empty rule has no tree, and simplified_rule gets a null pointer for it. The shared
    // pointer stays in this scope so that the tree lives through the call.
    std::shared_ptr<const kernels::Node> tree = rule.empty() ? nullptr : rule_tree(asegment_name, rule);
    return text(simplified_rule(rule, tree.get(), x.attr("categorical_features"), x.attr("continuous_features"),
                                cat_sets, missing_rows));
}

// Tells NaN apart from None, which is_nan_or_none treats alike.
bool is_nan_score(nb::handle score) { return !score.is_none() && is_nan_or_none(score); }

bool zorq_stop_split(nb::handle self, nb::handle anode) {
    nb::object score = anode.attr("score");
    // Has to be first, because the comparisons further down need a number.
    if (score.is_none()) return true;
    nb::object stop_max = self.attr("stop_max_threshold"), stop_min = self.attr("stop_min_threshold");
    // Both stop values are tested for equality, not as bounds: with a stop_max_threshold of 1.0
    // only a score of exactly 1.0 ends the branch here.
    if (!stop_max.is_none() && py_eq(score, stop_max)) return true;
    if (!stop_min.is_none() && py_eq(score, stop_min)) return true;
    nb::object min_samples = self.attr("min_samples");
    // A min_samples of zero or less turns this test off. Otherwise a node is stopped below the
    // minimum and may still be split at exactly that size.
    if (py_gt(min_samples, nb::int_(0)) && py_gt(min_samples, anode.attr("number_of_samples"))) return true;
    nb::object max_depth = self.attr("max_depth");
    // The default of -1 means no limit. The root has depth 0, so a max_depth of 3 allows three
    // levels of splits and stops the nodes at depth 3.
    if (py_gt(max_depth, nb::int_(0)) && !py_gt(max_depth, anode.attr("depth"))) return true;
    if (py_eq(score, nb::float_(INFINITY))) return true;
    if (is_nan_score(score)) return true;
    // In this mode a score past the threshold does not end the search; the branch goes on until
    // one of the tests above applies or no split is found.
    if (truthy(self.attr("find_most_granular"))) return false;
    nb::object threshold = self.attr("threshold");
    // Stops once the node is strictly past the threshold in the direction sought. When maximizing
    // with a threshold of 0.5, a score of 0.6 stops and 0.5 itself goes on.
    return truthy(self.attr("maximize")) ? py_gt(score, threshold) : py_gt(threshold, score);
}

nb::object zorq_score_split_with(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature,
                                 const char *symbol) {
    // The split is passed by keyword, so an override of score_split must keep the parameter names
    // split_value, split_feature and split_symbol.
    return kw_call(replaceable(self, "score_split", trees::kTreeHook), {anode},
                   {{"split_value", split_value}, {"split_feature", split_feature}, {"split_symbol", nb::str(symbol)}});
}
nb::object zorq_score_split_categorical(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature) {
    return zorq_score_split_with(self, anode, split_value, split_feature, "==");
}
nb::object zorq_score_split_continuous(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature) {
    return zorq_score_split_with(self, anode, split_value, split_feature, "<=");
}

nb::object no_score_split(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) { return nb::none(); }

// ---------------------------------------------------------------- bindings

void def_tree_node(nb::module_ &m) {
    ClassNs ns(m, "TreeNode");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().at("x_dataset", "AbstractDataset").at("x_mask", "str", nb::str(""))
                  .at("y_dataset", "Optional[AbstractDataset]", nb::none()).at("y_mask", "Optional[str]", nb::none())
                  .at("depth", "int", nb::int_(0)).at("segment_name", "str", nb::str(""))
                  .at("dataset_segment", "DatasetSegment", dataset_segments().attr("ALL"))
                  .at("number_of_samples", "Optional[int]", nb::none()),
              &node_init);
    ns.method("isleaf", Sig().self().returns("bool"), &node_isleaf);
    m.attr("TreeNode") = ns.make();
    // Growth creates its nodes from this reference, not from the module attribute, so assigning
    // another class to the module's TreeNode does not change the nodes a tree builds.
    module_objects().tree_node = m.attr("TreeNode");
}

void def_split_mode(nb::module_ &m) {
    dataset_trees::split_mode_enum.define(m, make_enum(m, "SplitMode", {{"PERCENTILES", nb::int_(0)}, {"MEDIAN", nb::int_(1)}}));
    // Kept for continuous_candidates, which compares the tree's mode with PERCENTILES and treats
    // any other value as the median mode.
    module_objects().split_mode = m.attr("SplitMode");
}

void def_base_hooks(ClassNs &ns) {
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &always_true);
    // Registered as abstract together with a body. A subclass has to override these hooks, and an
    // override that calls up to the base gets a plain default such as None.
    abstract_with_body(ns, "calculate_score", Sig().self().at("anode", "TreeNode"), &no_answer, "Returns a score for this node.");
    abstract_with_body(ns, "better_split_score",
                       Sig().self().a("ascore1").a("ascore2").a("split1", nb::none()).a("split2", nb::none()).returns("bool"),
                       &base_better_split_score, "Returns True when the first split score is better than the second.");
    abstract_with_body(ns, "score_split_categorical",
                       Sig().self().at("anode", "TreeNode").a("split_value").at("split_feature", "str"), &no_split_answer,
                       "Returns the sizes and scores of splitting the node at a category.");
    abstract_with_body(ns, "score_split_continuous",
                       Sig().self().at("anode", "TreeNode").a("split_value").at("split_feature", "str"), &no_split_answer,
                       "Returns the sizes and scores of splitting the node at a threshold.");
    ns.method("find_best_split", Sig().self().at("anode", "TreeNode"), &find_best_split,
              "Returns the best split of the node, or None.");
    ns.method("stop_split", Sig().self().at("anode", "TreeNode").returns("bool"), &base_stop_split);
    abstract_with_body(ns, "get_real_name", Sig().self().at("afeature", "str").a("avalue").returns("str"),
                       &base_get_real_name, "Returns the label of a value of a feature.");
    abstract_with_body(ns, "is_node_segment_valid", Sig().self().at("anode", "TreeNode").returns("bool"),
                       &base_is_node_segment_valid, "Returns True when the node is a valid segment.");
    ns.method("simplify_segment_name", Sig().self().at("asegment_name", "str").returns("str"), &base_simplify_segment_name);
    ns.method("get_title", Sig().self().returns("str"), &base_get_title);
}

void def_base_growth_and_listings(ClassNs &ns) {
    ns.method("create_split_node",
              Sig().self().at("anode", "TreeNode").a("asplit_value").at("split_symbol", "str").at("column_name", "str")
                  .returns("TreeNode"),
              &create_split_node);
    ns.method("build_decision_tree", Sig().self().returns("None"), &build_decision_tree);
    ns.method("get_segments", Sig().self().at("simplify", "bool", nb::bool_(true)).returns("SegmentSummaryDict"),
              &get_segments);
    ns.method("get_all_segments",
              Sig().self().at("simplify", "bool", nb::bool_(true)).at("include_segments_below_min", "bool", nb::bool_(false))
                  .returns("SegmentSummaryDict"),
              &get_all_segments);
    ns.method("as_dot", Sig().self().returns("str"), &as_dot);
    abstract_with_body(ns, "exceeds_threshold", Sig().self().at("anode", "TreeNode").returns("bool"), &always_true,
                       "Returns True when the node's score exceeds the threshold.");
}

void def_base_tree(nb::module_ &m) {
    ClassNs ns(m, "BaseDecisionTree", "Abstract decision tree");
    ns.method("__init__",
              Sig().self().at("x", "AbstractDataset").at("y", "Optional[AbstractDataset]", nb::none())
                  .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1))
                  .at("disjoint_mask", "bool", nb::bool_(false))
                  .at("dataset_segment", "DatasetSegment", dataset_segments().attr("ALL"))
                  .at("cont_split_mode", "SplitMode", m.attr("SplitMode").attr("PERCENTILES")).stars("kwargs"),
              &tree_init);
    def_base_hooks(ns);
    def_base_growth_and_listings(ns);
    // zorq_init calls this constructor directly, so it has to be stored before a derived tree can
    // be created.
    dataset_trees::base_tree_init.keep(ns.get("__init__"));
    dataset_trees::base_decision_tree_class.define(m, ns.make_abc());
}

void def_zorq_rules(ClassNs &ns) {
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &dataset_trees::zorq_is_split_feature);
    ns.method("better_split_score",
              Sig().self().a("ascore1").a("ascore2").a("split1", nb::none()).a("split2", nb::none()).returns("bool"),
              &zorq_better_split_score);
    ns.method("get_real_name", Sig().self().at("afeature", "str").a("avalue").returns("str"), &zorq_get_real_name);
    ns.method("simplify_segment_name",
              Sig().self().at("asegment_name", "str").at("quote_cat", "bool", nb::bool_(false)).returns("str"),
              &zorq_simplify_segment_name);
    ns.method("stop_split", Sig().self().at("anode", "TreeNode").returns("bool"), &zorq_stop_split);
}

void def_zorq_scoring(ClassNs &ns) {
    abstract_with_body(ns, "score_split",
                       Sig().self().at("anode", "TreeNode").a("split_value").at("split_feature", "str").at("split_symbol", "str"),
                       &no_score_split, "Returns the sizes and scores of a split of the node.");
    ns.method("score_split_categorical", Sig().self().at("anode", "TreeNode").a("split_value").at("split_feature", "str"),
              &zorq_score_split_categorical);
    ns.method("score_split_continuous", Sig().self().at("anode", "TreeNode").a("split_value").at("split_feature", "str"),
              &zorq_score_split_continuous);
    // These three come from the trees namespace, not from this module, so changing them there can
    // affect other trees as well.
    ns.method("exceeds_threshold", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::exceeds_threshold);
    ns.method("is_node_segment_valid", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::is_node_segment_valid);
    ns.method("has_valid_children", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::has_valid_children);
}

void def_zorq_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqBaseDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().at("x", "AbstractDataset").at("y", "Optional[AbstractDataset]", nb::none())
                  .at("threshold", "float", nb::float_(0.5)).at("stop_min_threshold", "Optional[float]", nb::none())
                  .at("stop_max_threshold", "Optional[float]", nb::none()).at("min_samples", "int", nb::int_(2))
                  .at("max_depth", "int", nb::int_(-1)).at("maximize", "bool", nb::bool_(true))
                  .at("find_most_granular", "bool", nb::bool_(false))
                  .at("dataset_segment", "DatasetSegment", dataset_segments().attr("ALL"))
                  .at("cont_split_mode", "SplitMode", m.attr("SplitMode").attr("PERCENTILES"))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none()).stars("kwargs"),
              &zorq_init);
    def_zorq_rules(ns);
    def_zorq_scoring(ns);
    dataset_trees::zorq_base_tree_init.keep(ns.get("__init__"));
    // Takes BaseDecisionTree from the module, so def_base_tree must have run before.
    dataset_trees::zorq_base_decision_tree_class.define(m, ns.make_abc(nb::make_tuple(m.attr("BaseDecisionTree"))));
}

}  // namespace

ZQ_MODULE(init_core_algorithms_abstract_dataset_decision_tree, "zorq_quorvel.core.algorithms.abstract_dataset_decision_tree") {
    // Imported for its effect alone: if pandas is absent, the import of this module fails, not a
    // search halfway through when is_missing first needs it.
    imp("pandas");
    from_import(m, "zorq_quorvel.core.datasets.abstract_dataset", {"AbstractDataset", "DatasetSegment"});
    from_import(m, "zorq_quorvel.core.algorithms.segment_types", {"SegmentSummary", "SegmentSummaryDict"});
    // The order matters. The node class and the split mode come first, because growth uses both
    // and the constructors' defaults read SplitMode from the module; the base tree precedes the
    // class derived from it.
    def_tree_node(m);
    def_split_mode(m);
    def_base_tree(m);
    def_zorq_tree(m);
}
