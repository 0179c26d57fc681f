// Module zorq_quorvel.core.algorithms.abstract_decision_tree: the tree node,
// the abstract segment tree (growth, split search, listings, DOT text) and
// the threshold-scored base of every concrete segment tree over pandas frames,
// and the class of the condition trees every segment tree's node keeps
// (segment_rules_support.h).
//
// Every hook is called by attribute lookup on the tree, so Python subclasses
// override any of them. The split search runs natively over the column
// buffers when the tree's scoring hooks are the package's own and the kernel
// knows the scoring; otherwise it calls the hooks candidate by candidate.
#include "core/datasets/utils.h"
#include "core/datasets/column_guess_support.h"
#include "core/algorithms/segment_types.h"
#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/algorithms/base_tree_support.h"
#include "core/algorithms/split_scorings_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/weak_memos_support.h"
#include "kernels/parallel.h"
#include "kernels/concept_drift_split.h"
#include "kernels/split_search.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include "host/arrays.h"
#include "host/made_once.h"

using namespace zq;
using namespace zq::trees;

namespace {

constexpr int debug_level = 10;

// ---------------------------------------------------------------- small helpers

// "".join(str(part) for part in parts)
nb::str join_text(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(nb::str(part));
    return nb::borrow<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr())));
}

bool debug_enabled(nb::handle tree) { return truthy(tree.attr("logger").attr("isEnabledFor")(debug_level)); }

void log_debug(nb::handle tree, std::initializer_list<nb::handle> parts) {
    if (!debug_enabled(tree)) return;
    tree.attr("logger").attr("debug")(join_text(parts));
}

// `"value"` for the messages that quote a value
nb::str in_quotes(nb::handle value) { return join_text({nb::str("\""), value, nb::str("\"")}); }

nb::object abstract_method(nb::handle function) { return imp("abc.abstractmethod")(function); }

// ---------------------------------------------------------------- split functions

nb::object split_equal(nb::handle column, nb::handle value) { return compare_values(imp("operator.eq"), column, value); }
nb::object split_not_equal(nb::handle column, nb::handle value) { return compare_values(imp("operator.ne"), column, value); }
nb::object split_at_most(nb::handle column, nb::handle value) { return compare_values(imp("operator.le"), column, value); }
nb::object split_above(nb::handle column, nb::handle value) { return compare_values(imp("operator.gt"), column, value); }

struct SplitFunctions {
    nb::object equal, not_equal, at_most, above;
};
SplitFunctions &split_functions() {
    static auto *functions = new SplitFunctions();
    return *functions;
}

// The package's own hook functions, for telling whether a tree overrides one.
struct OwnHooks {
    nb::object find_best_split, get_x_masked_feature, score_split_categorical, score_split_continuous,
        better_split_score;
};
OwnHooks &own_hooks() {
    static auto *hooks = new OwnHooks();
    return *hooks;
}

NodeMemo &memo_of(int which) {
    static auto *memos = new std::vector<NodeMemo>(4, NodeMemo(32));
    return (*memos)[(size_t)which];
}

// ---------------------------------------------------------------- TreeNode

// Positions of the entries of `mask` that test true, as a list.
nb::object true_positions(nb::handle mask) {
    if (zq::isinstance(mask, imp("numpy.ndarray"))) {
        std::string kind = nb::cast<std::string>(mask.attr("dtype").attr("kind"));
        if (nb::cast<int>(mask.attr("ndim")) == 1 && kind.size() == 1 && std::string("biuf").find(kind) != std::string::npos)
            return imp("numpy.flatnonzero")(mask).attr("tolist")();
    }
    nb::list positions;
    Py_ssize_t position = 0;
    for (nb::handle entry : mask) {
        if (truthy(entry)) positions.append(position);
        ++position;
    }
    return positions;
}

void node_init(nb::handle self, nb::handle x_mask, nb::handle y_mask, nb::handle depth, nb::handle segment_name,
               nb::dict) {
    nb::object stored_x = x_mask.is_none() ? nb::object(nb::list()) : nb::borrow(x_mask);
    nb::object stored_y = y_mask.is_none() ? stored_x : nb::borrow(y_mask);
    self.attr("x_mask") = stored_x;
    self.attr("y_mask") = stored_y;
    nb::object x_positions = true_positions(stored_x);
    self.attr("x_int_mask") = x_positions;
    self.attr("y_int_mask") = y_mask.is_none() ? nb::object(list_of(x_positions)) : true_positions(stored_y);
    self.attr("child_indices") = nb::list();
    self.attr("parent_index") = -1;
    self.attr("score") = nb::none();
    self.attr("segment_name") = segment_name;
    self.attr("number_of_samples") = py_len(x_positions);
    self.attr("depth") = depth;
}

bool node_isleaf(nb::handle self) { return py_len(self.attr("child_indices")) == 0; }

// ---------------------------------------------------------------- BaseDecisionTree: state and getters

// The columns of the tree's frame `which` ("x" or "y") whose missing value
// compares as NA in exclusions (the nullable integer, float and boolean
// dtypes: exclusions_drop_missing),
// kept by the constructor.
nb::object nullable_columns(nb::handle self, const char *which) {
    std::string attribute = std::string("_nullable_") + which + "_columns";
    nb::object kept = nb::getattr(self, attribute.c_str(), nb::none());
    return kept.is_none() ? nb::object(nb::list()) : kept;
}

nb::list columns_comparing_to_na(nb::handle frame) {
    nb::list names;
    for (auto [name, dtype] : nb::borrow<nb::dict>(imp("builtins.dict")(frame.attr("dtypes").attr("items")())))
        if (exclusions_drop_missing(dtype)) names.append(name);
    return names;
}

void tree_init(nb::handle self, nb::handle x, nb::handle y, nb::handle min_samples, nb::handle max_depth,
               nb::handle disjoint_mask, nb::dict) {
    self.attr("x") = x.attr("to_numpy")();
    self.attr("y") = y.attr("to_numpy")();
    nb::setattr(self, "_nullable_x_columns", columns_comparing_to_na(x));
    nb::setattr(self, "_nullable_y_columns", columns_comparing_to_na(y));
    self.attr("x_columns") = list_of(x.attr("columns"));
    self.attr("y_columns") = list_of(y.attr("columns"));
    self.attr("nodes") = nb::list();
    self.attr("min_samples") = min_samples;
    self.attr("max_depth") = max_depth;
    self.attr("disjoint_mask") = disjoint_mask;
    nb::object values = self.attr("x");
    self.attr("number_of_samples") = arrays::row_count(values);
    self.attr("number_of_features") = arrays::column_count(values);
    self.attr("logger") = logger(nb::cast<std::string>(self.type().attr("__name__")));
}

// The row selector of a node over an array of `rows` rows: the boolean mask
// itself when it is one (the same rows, faster), else the position list.
nb::object row_selector(nb::handle mask, nb::handle positions, nb::handle array) {
    if (zq::isinstance(mask, imp("numpy.ndarray")) && nb::cast<std::string>(mask.attr("dtype").attr("kind")) == "b" &&
        nb::cast<int>(mask.attr("ndim")) == 1 &&
        py_eq(arrays::row_count(mask), arrays::row_count(array)))
        return nb::borrow(mask);
    return imp("numpy.asarray")(positions, nb::arg("dtype") = imp("numpy.intp"));
}

Py_ssize_t column_position(nb::handle columns, nb::handle feature) {
    if (feature.is_none()) return 0;
    return nb::cast<Py_ssize_t>(columns.attr("index")(feature));
}

nb::object masked_feature(nb::handle self, nb::handle anode, nb::handle afeature, bool of_x) {
    return memo_of(of_x ? 0 : 2).get(self, anode, afeature, [&]() -> nb::object {
        nb::object array = self.attr(of_x ? "x" : "y");
        Py_ssize_t position = column_position(self.attr(of_x ? "x_columns" : "y_columns"), afeature);
        nb::object rows = row_selector(anode.attr(of_x ? "x_mask" : "y_mask"),
                                       anode.attr(of_x ? "x_int_mask" : "y_int_mask"), array);
        return getitem(array, tup({rows, nb::int_(position)}));
    });
}

nb::object masked_all(nb::handle self, nb::handle anode, bool of_x) {
    return memo_of(of_x ? 1 : 3).get(self, anode, nb::none(), [&]() -> nb::object {
        nb::object array = self.attr(of_x ? "x" : "y");
        nb::object rows = row_selector(anode.attr(of_x ? "x_mask" : "y_mask"),
                                       anode.attr(of_x ? "x_int_mask" : "y_int_mask"), array);
        return getitem(array, rows);
    });
}

nb::object get_x_masked_feature(nb::handle self, nb::handle anode, nb::handle afeature) {
    return masked_feature(self, anode, afeature, true);
}
nb::object get_y_masked_feature(nb::handle self, nb::handle anode, nb::handle afeature) {
    return masked_feature(self, anode, afeature, false);
}
nb::object get_x_masked(nb::handle self, nb::handle anode) { return masked_all(self, anode, true); }
nb::object get_y_masked(nb::handle self, nb::handle anode) { return masked_all(self, anode, false); }

// ---------------------------------------------------------------- default bodies

bool base_is_categorical(nb::handle, nb::handle) { return false; }
bool base_is_continuous(nb::handle, nb::handle) { return true; }
bool base_is_split_feature(nb::handle, nb::handle) { return true; }
bool base_exceeds_threshold(nb::handle, nb::handle) { return true; }
// the abstract scores and the stop rule: nothing until a subclass supplies them
void no_node_answer(nb::handle, nb::handle) {}
void no_split_answer(nb::handle, nb::handle, nb::handle, nb::handle) {}
void no_score_split(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {}
nb::str base_get_title(nb::handle) { return nb::str("Abstract Decision Tree"); }
bool base_better_split_score(nb::handle, nb::handle ascore1, nb::handle ascore2) { return py_gt(ascore1, ascore2); }
bool base_is_node_segment_valid(nb::handle, nb::handle anode) { return truthy(anode.attr("isleaf")()); }
nb::str base_get_real_name(nb::handle, nb::handle, nb::handle avalue) { return nb::str(avalue); }
nb::object base_simplify_segment_name(nb::handle, nb::handle asegment_name) { return nb::borrow(asegment_name); }

// ---------------------------------------------------------------- growth

nb::object new_node(nb::handle x_mask, nb::handle y_mask, nb::handle depth, nb::handle segment_name) {
    nb::object node_class = trees::tree_node_class.get();
    return kw_call(node_class, {},
                   {{"x_mask", x_mask}, {"y_mask", y_mask}, {"depth", depth}, {"segment_name", segment_name}});
}

nb::object create_split_node(nb::handle self, nb::handle anode, nb::handle splitfunc, nb::handle split_value,
                             nb::handle split_symbol, nb::handle column_name) {
    nb::object value_text = self.attr("get_real_name")(column_name, split_value);
    nb::object x = self.attr("x");
    Py_ssize_t x_position = nb::cast<Py_ssize_t>(self.attr("x_columns").attr("index")(column_name));
    nb::object x_column = getitem(x, tup({nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(x_position)}));
    nb::object split_mask = imp("numpy.logical_and")(anode.attr("x_mask"), splitfunc(x_column, split_value));
    // the evaluator compares a missing value of a nullable column to NA, which
    // selects no row: so "!=" leaves those rows out, whatever the array holds
    bool leaves_out_missing = py_eq(split_symbol, nb::str("!="));
    if (leaves_out_missing && py_contains(nullable_columns(self, "x"), column_name))
        split_mask = imp("numpy.logical_and")(split_mask, imp("numpy.logical_not")(imp("pandas.isna")(x_column)));
    nb::object y_split_mask = nb::none();
    if (truthy(self.attr("disjoint_mask"))) {
        nb::object y = self.attr("y");
        Py_ssize_t y_position = nb::cast<Py_ssize_t>(self.attr("y_columns").attr("index")(column_name));
        nb::object y_column = getitem(y, tup({nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(y_position)}));
        y_split_mask = imp("numpy.logical_and")(anode.attr("y_mask"), splitfunc(y_column, split_value));
        if (leaves_out_missing && py_contains(nullable_columns(self, "y"), column_name))
            y_split_mask = imp("numpy.logical_and")(y_split_mask, imp("numpy.logical_not")(imp("pandas.isna")(y_column)));
    }
    WrittenRule rule =
        joined_rule(anode, NodeText::Rule, rule_clause(column_name, split_symbol, label_value(value_text)));
    nb::str segment_name = text(rule.text);
    log_debug(self, {nb::str("Creating split "), segment_name});
    nb::object child =
        new_node(split_mask, y_split_mask, nb::int_(nb::cast<long long>(anode.attr("depth")) + 1), segment_name);
    keep_rule(child, NodeText::Rule, segment_name, rule);
    return child;
}

// What find_best_split returns (a hook a tree class may override): the
// column split on, the split value and its score.
struct SplitChoice {
    nb::object column, value, score;
};

SplitChoice split_choice(nb::handle best) {
    auto [column, value, score] =
        record_fields<3>(best, "The result of find_best_split", "None or a tuple (column, value, score)");
    return {column, value, score};
}

void build_decision_tree(nb::handle self) {
    nb::object nodes = self.attr("nodes");
    nodes.attr("clear")();
    nb::object number = self.attr("number_of_samples");
    nb::object x_mask = imp("numpy.ones")(number, nb::arg("dtype") = imp("builtins.bool"));
    nb::object root;
    if (truthy(self.attr("disjoint_mask"))) {
        nb::object y_mask =
            imp("numpy.ones")(arrays::row_count(self.attr("y")), nb::arg("dtype") = imp("builtins.bool"));
        root = new_node(x_mask, y_mask, nb::int_(0), nb::str(""));
    } else {
        root = new_node(x_mask, nb::none(), nb::int_(0), nb::str(""));
    }
    nodes.attr("append")(root);
    // the work list keeps each node with its index in `nodes`
    std::vector<std::pair<nb::object, Py_ssize_t>> processing{{root, 0}};
    while (!processing.empty()) {
        auto [current, current_index] = processing.back();
        processing.pop_back();
        current.attr("score") = self.attr("calculate_score")(current);
        if (truthy(self.attr("stop_split")(current))) continue;
        nb::object name = current.attr("segment_name");
        nb::object shown_name = py_len(name) == 0 ? nb::object(nb::str("root")) : name;
        log_debug(self, {nb::str("Expanding node "), shown_name, nb::str(" with "), current.attr("number_of_samples"),
                         nb::str(" samples and score = "), current.attr("score")});
        nb::object best = self.attr("find_best_split")(current);
        if (best.is_none()) continue;
        SplitChoice chosen = split_choice(best);
        const nb::object &column = chosen.column, &value = chosen.value, &score = chosen.score;
        log_debug(self, {nb::str("Best split is for feature "), column, nb::str(" for value "), value,
                         nb::str(" with score "), score});
        nb::object left, right;
        SplitFunctions &split = split_functions();
        auto make_child = [&](nb::handle function, const char *symbol) {
            return kw_call(self.attr("create_split_node"), {},
                           {{"anode", current}, {"splitfunc", function}, {"split_value", value},
                            {"split_symbol", nb::str(symbol)}, {"column_name", column}});
        };
        if (truthy(self.attr("is_categorical")(column))) {
            left = make_child(split.equal, "==");
            right = make_child(split.not_equal, "!=");
        } else if (truthy(self.attr("is_continuous")(column))) {
            left = make_child(split.at_most, "<=");
            right = make_child(split.above, ">");
        } else {
            continue;
        }
        Py_ssize_t left_index = -1, right_index = -1;
        for (auto [child, index] : {std::make_pair(left, &left_index), std::make_pair(right, &right_index)}) {
            if (!child.is_valid() || child.is_none()) continue;
            child.attr("parent_index") = current_index;
            *index = py_len(nodes);
            current.attr("child_indices").attr("append")(*index);
            nodes.attr("append")(child);
        }
        if (right_index >= 0) processing.emplace_back(right, right_index);
        if (left_index >= 0) processing.emplace_back(left, left_index);
    }
}

// ---------------------------------------------------------------- split search: shared steps

nb::object missing_flags(nb::handle values) { return imp("pandas.isna")(values); }

// The node's values without missing ones.
nb::object present_values(nb::handle values) {
    nb::object missing = missing_flags(values);
    if (!truthy(missing.attr("any")())) return nb::borrow(values);
    return getitem(values, imp("numpy.logical_not")(missing));
}

// The fractions of the quantile ladder of a node of `rows` rows.
std::vector<double> quantile_fractions(double min_samples, double rows) {
    double step = std::max(min_samples / rows, 0.01);
    long long count = (long long)std::floor(1.0 / step);
    std::vector<double> fractions;
    for (long long i = 1; i < count; ++i) fractions.push_back((double)i * step);
    return fractions;
}

nb::list as_float_list(const std::vector<double> &values) {
    nb::list result;
    for (double value : values) result.append(value);
    return result;
}

// The candidates of a continuous column from its node values without missing
// ones, with the ladder and fallback messages.
nb::object continuous_candidates(nb::handle self, nb::handle anode, nb::handle afeature, nb::handle present) {
    double min_samples = nb::cast<double>(nb::float_(self.attr("min_samples")));
    double rows = nb::cast<double>(nb::float_(anode.attr("number_of_samples")));
    double step = std::max(min_samples / rows, 0.01);
    nb::list fractions = as_float_list(quantile_fractions(min_samples, rows));
    log_debug(self, {nb::str("Quantile Step = "), nb::float_(step)});
    log_debug(self, {nb::str("Quantiles = "), fractions});
    nb::object row_values;
    if (py_len(fractions) > 0) {
        row_values = list_of(imp("numpy.unique")(arrays::quantiles_of(present, fractions)));
    } else {
        nb::object split_value = imp("numpy.median")(present);
        if (py_eq(split_value, imp("numpy.max")(present))) {
            if (debug_enabled(self))
                log_debug(self, {nb::str("Split Issues on "), afeature, nb::str(" = "),
                                 imp("collections.Counter")(present.attr("tolist")())});
            split_value = imp("numpy.mean")(present);
        }
        nb::list single;
        single.append(split_value);
        row_values = single;
    }
    log_debug(self, {afeature, nb::str(" split values =  "), row_values, nb::str(" , "), nb::int_(py_len(row_values))});
    return row_values;
}

struct SearchBest {
    nb::object score = nb::none();
    nb::object split = nb::none();
};

void try_candidate(nb::handle self, nb::handle anode, nb::handle afeature, nb::handle value, bool categorical,
                   SearchBest &best) {
    nb::object score = categorical ? self.attr("score_split_categorical")(anode, value, afeature)
                                   : self.attr("score_split_continuous")(anode, value, afeature);
    if (categorical)
        log_debug(self, {nb::str("Split Score = "), score});
    else
        log_debug(self, {nb::str("Split Score at "), value, nb::str(" = "), score});
    if (truthy(self.attr("better_split_score")(score, best.score))) {
        log_debug(self, {nb::str("Previous Best Split "), in_quotes(best.split)});
        best.score = score;
        best.split = nb::make_tuple(afeature, value, score);
    }
}

// Candidates of one column through the hooks, as the search meets them.
void search_column_with_hooks(nb::handle self, nb::handle anode, nb::handle afeature, SearchBest &best) {
    nb::object values = self.attr("get_x_masked_feature")(anode, afeature);
    if (truthy(self.attr("is_categorical")(afeature))) {
        nb::object present = present_values(values);
        nb::list items = nb::borrow<nb::list>(checked(PySequence_List(imp("builtins.sorted")(imp("numpy.unique")(present)).ptr())));
        log_debug(self, {nb::str("Testing split on categorical colummn "), in_quotes(afeature)});
        log_debug(self, {in_quotes(afeature), nb::str(" split values =  "), items});
        if (py_len(items) > 1) {
            for (nb::handle value : items) try_candidate(self, anode, afeature, value, true, best);
        } else {
            log_debug(self, {nb::str("No split")});
        }
    } else if (truthy(self.attr("is_continuous")(afeature))) {
        log_debug(self, {nb::str("Testing split on continuous colummn "), afeature});
        nb::object present = present_values(values);
        if (py_len(imp("numpy.unique")(present)) <= 1) {
            log_debug(self, {nb::str("No split")});
            return;
        }
        nb::object candidates = continuous_candidates(self, anode, afeature, present);
        for (nb::handle value : candidates) try_candidate(self, anode, afeature, value, false, best);
    }
}

// ---------------------------------------------------------------- split search: native path

using FlagArray = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ValueArray = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OrderArray = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeArray = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// One column of x or y as the native search reads it.
struct PreparedColumn {
    bool categorical = false;
    // continuous: the values as float64 and their ascending order (None until
    // the search sorts the column)
    nb::object values{}, order{};
    bool object_values = false;  // the column holds Python objects: split bounds are floats
    // categorical: the code of each row among `categories`, the distinct
    // values in the interpreter's ascending order (-1: a value x lacks)
    nb::object codes{}, categories{};
};
using HeldColumn = std::shared_ptr<PreparedColumn>;

// Per tree: each column of x sorted or factorised once, each column of y
// read once, kept while the tree (and its present x and y) lives; a null
// column is one whose values do not allow the native search.
struct PreparedColumns {
    using Key = std::pair<Py_ssize_t, bool>;  // (position, categorical)
    nb::object x, y;
    std::map<Key, HeldColumn> x_columns, y_columns;
};

PerTreeRecords<PreparedColumns> &prepared_columns() {
    static auto *records = new PerTreeRecords<PreparedColumns>();
    return *records;
}

// The prepared columns of the tree's present x (a new x starts afresh).
std::shared_ptr<PreparedColumns> prepared_columns_of(nb::handle self) {
    std::shared_ptr<PreparedColumns> held = prepared_columns().find(self);
    nb::object x = self.attr("x");
    if (held && held->x.is(x)) return held;
    return prepared_columns().keep(self, PreparedColumns{x, nb::none(), {}, {}});
}

// The prepared form of one column of x, or null when the column's values do
// not allow it.
HeldColumn prepare_column(nb::handle self, Py_ssize_t position, bool categorical) {
    std::shared_ptr<PreparedColumns> per_tree = prepared_columns_of(self);
    if (!per_tree) return nullptr;
    PreparedColumns::Key key{position, categorical};
    auto known = per_tree->x_columns.find(key);
    if (known != per_tree->x_columns.end()) return known->second;
    nb::object column = getitem(per_tree->x, tup({nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(position)}));
    HeldColumn prepared;
    try {
        if (categorical) {
            auto [codes, uniques] = factorized(column);
            // codes renumbered in the interpreter's ascending order of the values
            nb::object values = list_of(uniques);
            nb::object order = imp("builtins.sorted")(imp("builtins.range")(py_len(values)),
                                                      nb::arg("key") = values.attr("__getitem__"));
            nb::object sorted_values = nb::list();
            nb::object renumber = imp("numpy.empty")(py_len(values) + 1, nb::arg("dtype") = imp("numpy.int32"));
            Py_ssize_t rank = 0;
            for (nb::handle original : order) {
                sorted_values.attr("append")(values[original]);
                renumber[original] = rank++;
            }
            renumber[nb::int_(-1)] = -1;
            prepared = std::make_shared<PreparedColumn>();
            prepared->categorical = true;
            prepared->codes = imp("numpy.ascontiguousarray")(getitem(renumber, codes), nb::arg("dtype") = imp("numpy.int32"));
            prepared->categories = sorted_values;
        } else {
            // the library interpolates float64, integers and Python numbers as doubles do;
            // other kinds (float32, booleans) are left to the hooks
            nb::object dtype = column.attr("dtype");
            std::string kind = nb::cast<std::string>(dtype.attr("kind"));
            bool exact = kind == "O" || (kind == "f" && nb::cast<int>(dtype.attr("itemsize")) == 8) ||
                         ((kind == "i" || kind == "u") && py_len(column) > 0 &&
                          nb::cast<double>(nb::float_(imp("numpy.max")(imp("numpy.abs")(column)))) < 9007199254740992.0);
            if (exact) {
                prepared = std::make_shared<PreparedColumn>();
                prepared->values = imp("numpy.ascontiguousarray")(column, nb::arg("dtype") = imp("numpy.float64"));
                // the ascending order is filled in by the search, sorted natively with the other columns
                prepared->order = nb::none();
                prepared->object_values = kind == "O";
            }
        }
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        prepared = nullptr;
    }
    per_tree->x_columns[key] = prepared;
    return prepared;
}

bool is_own(nb::handle self, const char *name, nb::handle own) {
    return nb::getattr(self.type(), name, nb::none()).is(own);
}

// Whether the native search may stand in for the hooks at this node.
bool native_search_allowed(nb::handle self, nb::handle anode) {
    OwnHooks &own = own_hooks();
    if (!is_own(self, "score_split_categorical", own.score_split_categorical) ||
        !is_own(self, "score_split_continuous", own.score_split_continuous) ||
        !is_own(self, "better_split_score", own.better_split_score) ||
        !is_own(self, "get_x_masked_feature", own.get_x_masked_feature))
        return false;
    if (debug_enabled(self)) return false;  // the hooks write the per-candidate messages
    if (PyObject_Hash(self.ptr()) == -1) {        // per-tree tables are keyed by the tree
        PyErr_Clear();
        return false;
    }
    nb::object mask = anode.attr("x_mask");
    if (!zq::isinstance(mask, imp("numpy.ndarray")) || nb::cast<std::string>(mask.attr("dtype").attr("kind")) != "b" ||
        !py_eq(arrays::row_count(mask), self.attr("number_of_samples")))
        return false;
    if (!zq::isinstance(self.attr("min_samples"), imp("numbers.Real")) ||
        !std::isfinite(nb::cast<double>(nb::float_(self.attr("min_samples")))))
        return false;
    return true;
}

struct NativeColumn {
    Py_ssize_t position;
    nb::object feature, fallback_candidates;
    HeldColumn prepared;
    bool categorical = false;
    std::vector<double> fractions;
    // filled by the workers
    kernels::ColumnBest best;
    std::vector<double> candidates;
};

// Sorts, in parallel and without the interpreter's lock, every continuous
// column whose ascending order is not yet known.
template <class Column>
void sort_unsorted_columns_of(std::vector<Column> &columns) {
    std::vector<size_t> unsorted;
    for (size_t i = 0; i < columns.size(); ++i)
        if (!columns[i].categorical && columns[i].prepared->order.is_none()) unsorted.push_back(i);
    if (unsorted.empty()) return;
    std::vector<const double *> values(unsorted.size());
    std::vector<int64_t> lengths(unsorted.size());
    std::vector<nb::object> holders;
    for (size_t k = 0; k < unsorted.size(); ++k) {
        nb::object array = columns[unsorted[k]].prepared->values;
        holders.push_back(array);
        ValueArray buffer = nb::cast<ValueArray>(array);
        values[k] = buffer.data();
        lengths[k] = (int64_t)buffer.shape(0);
    }
    std::vector<std::vector<int64_t>> orders(unsorted.size());
    {
        nb::gil_scoped_release unlocked;
        kernels::parallel_for(unsorted.size(), [&](size_t k) {
            orders[(size_t)k] = kernels::ascending_order(values[(size_t)k], lengths[(size_t)k]);
        });
    }
    for (size_t k = 0; k < unsorted.size(); ++k) {
        nb::object order = imp("numpy.empty")(orders[k].size(), nb::arg("dtype") = imp("numpy.int64"));
        nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> target =
            nb::cast<nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(order);
        std::copy(orders[k].begin(), orders[k].end(), target.data());
        columns[unsorted[k]].prepared->order = order;
    }
}

std::optional<nb::object> native_split_search(nb::handle self, nb::handle anode, nb::handle hits_object) {
    nb::object mask_object = imp("numpy.ascontiguousarray")(anode.attr("x_mask"));
    nb::object hits_contiguous = imp("numpy.ascontiguousarray")(hits_object, nb::arg("dtype") = imp("builtins.bool"));
    FlagArray mask = nb::cast<FlagArray>(mask_object);
    FlagArray hits = nb::cast<FlagArray>(hits_contiguous);
    const int64_t rows = (int64_t)mask.shape(0);
    if ((int64_t)hits.shape(0) != rows) return std::nullopt;
    kernels::SplitRule rule;
    rule.min_samples = (int64_t)std::ceil(nb::cast<double>(nb::float_(self.attr("min_samples"))));
    rule.maximize = truthy(self.attr("maximize"));
    const int64_t node_rows = nb::cast<int64_t>(anode.attr("number_of_samples"));
    double min_samples = nb::cast<double>(nb::float_(self.attr("min_samples")));

    std::vector<NativeColumn> columns;
    nb::object x_columns = self.attr("x_columns");
    Py_ssize_t features = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object feature = x_columns[position];
        if (!truthy(self.attr("is_split_feature")(feature))) continue;
        NativeColumn column;
        column.position = position;
        column.feature = feature;
        if (truthy(self.attr("is_categorical")(feature))) {
            column.categorical = true;
        } else if (!truthy(self.attr("is_continuous")(feature))) {
            continue;
        }
        require_rule_name(feature);  // a feature no rule can name is refused, not left out
        column.prepared = prepare_column(self, position, column.categorical);
        if (!column.prepared) return std::nullopt;
        if (!column.categorical) {
            column.fractions = quantile_fractions(min_samples, (double)node_rows);
            if (column.fractions.empty()) {
                // a small node: the median fallback, through the library as the hooks compute it
                nb::object present = present_values(get_x_masked_feature(self, anode, feature));
                if (py_len(imp("numpy.unique")(present)) <= 1) continue;
                column.fallback_candidates = continuous_candidates(self, anode, feature, present);
                for (nb::handle value : column.fallback_candidates)
                    column.candidates.push_back(nb::cast<double>(nb::float_(value)));
            }
        }
        columns.push_back(std::move(column));
    }
    sort_unsorted_columns_of(columns);
    // node totals
    int64_t node_hits = 0;
    {
        nb::gil_scoped_release unlocked;
        for (int64_t row = 0; row < rows; ++row)
            if (mask.data()[row] && hits.data()[row]) ++node_hits;
    }
    // buffers of every column, read without the interpreter's lock
    struct Buffers {
        const double *values = nullptr;
        const int64_t *order = nullptr;
        int64_t order_length = 0;
        const int32_t *codes = nullptr;
        int64_t categories = 0;
    };
    std::vector<Buffers> buffers(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const PreparedColumn &prepared = *columns[i].prepared;
        if (columns[i].categorical) {
            CodeArray codes = nb::cast<CodeArray>(prepared.codes);
            if ((int64_t)codes.shape(0) != rows) return std::nullopt;
            buffers[i].codes = codes.data();
            buffers[i].categories = py_len(prepared.categories);
        } else {
            ValueArray values = nb::cast<ValueArray>(prepared.values);
            OrderArray order = nb::cast<OrderArray>(prepared.order);
            if ((int64_t)values.shape(0) != rows) return std::nullopt;
            buffers[i].values = values.data();
            buffers[i].order = order.data();
            buffers[i].order_length = (int64_t)order.shape(0);
        }
    }
    const bool *mask_data = mask.data();
    const bool *hits_data = hits.data();
    {
        nb::gil_scoped_release unlocked;
        kernels::parallel_for(columns.size(), [&](size_t index) {
            NativeColumn &column = columns[(size_t)index];
            const Buffers &buffer = buffers[(size_t)index];
            const uint8_t *mask_bytes = reinterpret_cast<const uint8_t *>(mask_data);
            const uint8_t *hit_bytes = reinterpret_cast<const uint8_t *>(hits_data);
            if (column.categorical) {
                column.best = kernels::best_categorical_accuracy(buffer.codes, rows, buffer.categories, mask_bytes,
                                                                 hit_bytes, node_rows, node_hits, rule);
                return;
            }
            kernels::SortedNodeColumn sorted =
                kernels::gather_sorted(buffer.order, buffer.order_length, mask_bytes, rows, buffer.values, hit_bytes);
            if (column.fractions.empty()) {
                column.best = kernels::best_continuous_accuracy(sorted, column.candidates, node_rows, node_hits, rule);
                return;
            }
            if (kernels::count_distinct_sorted(sorted.values) <= 1) {
                column.best.distinct = kernels::count_distinct_sorted(sorted.values);
                return;
            }
            column.candidates = kernels::linear_quantiles_distinct(sorted.values, column.fractions);
            column.best = kernels::best_continuous_accuracy(sorted, column.candidates, node_rows, node_hits, rule);
        });
    }
    // the best over the columns, the first met winning a tie
    const NativeColumn *winner = nullptr;
    for (const NativeColumn &column : columns) {
        if (column.best.candidate < 0) continue;
        if (!winner || kernels::better_score(column.best.score, winner->best.score, rule.maximize)) winner = &column;
    }
    if (!winner) return nb::object(nb::none());
    nb::object value;
    if (winner->categorical) {
        value = winner->prepared->categories[nb::int_(winner->best.candidate)];
    } else if (winner->fallback_candidates.is_valid()) {
        value = winner->fallback_candidates[nb::int_(winner->best.candidate)];
    } else {
        double bound = winner->candidates[(size_t)winner->best.candidate];
        value = winner->prepared->object_values ? nb::object(nb::float_(bound)) : imp("numpy.float64")(bound);
    }
    // the accuracy metric's value is a float of the share of hits
    nb::object score = nb::float_(winner->best.score);
    return nb::object(nb::make_tuple(winner->feature, value, score));
}

// ---------------------------------------------------------------- native split search: drift (psi over fixed bins)

using BinArray = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The prepared form of the y column of a split column: its values and
// ascending order (continuous) or its codes in the x column's categories.
HeldColumn prepare_y_column(nb::handle self, Py_ssize_t y_position, const PreparedColumn &x_prepared, bool categorical) {
    std::shared_ptr<PreparedColumns> per_tree = prepared_columns().find(self);
    nb::object y = self.attr("y");
    PreparedColumns::Key key{y_position, categorical};
    if (per_tree && !per_tree->y.is(y)) {
        // the columns read belong to the tree's present y
        per_tree->y = y;
        per_tree->y_columns.clear();
    }
    if (per_tree) {
        auto known = per_tree->y_columns.find(key);
        if (known != per_tree->y_columns.end()) return known->second;
    }
    nb::object column = getitem(y, tup({nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(y_position)}));
    auto prepared = std::make_shared<PreparedColumn>();
    prepared->categorical = categorical;
    if (categorical) {
        nb::object index = imp("pandas.Index")(x_prepared.categories, nb::arg("dtype") = imp("builtins.object"));
        nb::object codes = index.attr("get_indexer")(imp("pandas.Series")(column, nb::arg("dtype") = imp("builtins.object")));
        prepared->codes = imp("numpy.ascontiguousarray")(codes, nb::arg("dtype") = imp("numpy.int32"));
        prepared->categories = x_prepared.categories;
    } else {
        nb::object values = imp("numpy.ascontiguousarray")(column, nb::arg("dtype") = imp("numpy.float64"));
        ValueArray buffer = nb::cast<ValueArray>(values);
        std::vector<int64_t> order;
        {
            nb::gil_scoped_release unlocked;
            order = kernels::ascending_order(buffer.data(), (int64_t)buffer.shape(0));
        }
        nb::object order_array = imp("numpy.empty")(order.size(), nb::arg("dtype") = imp("numpy.int64"));
        nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> target =
            nb::cast<nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(order_array);
        std::copy(order.begin(), order.end(), target.data());
        prepared->values = values;
        prepared->order = order_array;
    }
    if (per_tree) per_tree->y_columns[key] = prepared;
    return prepared;
}

nb::object int_matrix(const std::vector<int64_t> &values, Py_ssize_t rows, Py_ssize_t columns) {
    nb::list items;
    for (int64_t value : values) items.append(value);
    nb::object array = imp("numpy.array")(items, nb::arg("dtype") = imp("numpy.int64"));
    return array.attr("reshape")(nb::make_tuple(rows, columns));
}

// psi of every side at once, as the measure computes it bin by bin:
// fractions of the side's rows, an empty bin counted as 0.0001, then the sum
// of (e - a) * log(e / a) over the bins.
nb::object side_psi(nb::handle base_bins, nb::handle base_rows, nb::handle comparison_bins, nb::handle comparison_rows) {
    nb::object column = nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::none());
    nb::object errstate = kw_call(imp("numpy.errstate"), {}, {{"divide", nb::str("ignore")}, {"invalid", nb::str("ignore")}});
    nb::object result = with_block(errstate, [&](nb::handle) {
        nb::object expected = imp("numpy.true_divide")(base_bins, getitem(base_rows, column));
        nb::object actual = imp("numpy.true_divide")(comparison_bins, getitem(comparison_rows, column));
        expected = imp("numpy.where")(imp("numpy.equal")(expected, 0), 0.0001, expected);
        actual = imp("numpy.where")(imp("numpy.equal")(actual, 0), 0.0001, actual);
        nb::object terms = imp("numpy.multiply")(imp("numpy.subtract")(expected, actual), imp("numpy.log")(imp("numpy.true_divide")(expected, actual)));
        return terms.attr("sum")(nb::arg("axis") = 1);
    });
    return imp("numpy.ascontiguousarray")(result, nb::arg("dtype") = imp("numpy.float64"));
}

// Whether a natively summed score may equal `best` once summed as the
// measure sums it.
bool near_score(double score, double best) {
    if (std::isinf(best) || std::isinf(score)) return score == best;
    return std::fabs(score - best) <= 1e-9 * std::max(1.0, std::fabs(best));
}

// One column of a drift split search: what the tree prepared for it, the
// candidates the hooks gave (when the node is too small for quantiles), and
// the kernel's counts.
struct DriftColumn {
    Py_ssize_t position;
    nb::object feature, fallback_candidates;
    HeldColumn prepared, y_prepared;
    bool categorical = false;
    std::vector<double> fractions, fallback_bounds;
    kernels::DriftSplitCounts counts;
};

// A candidate split with its score, for the confirmation of near ties.
struct ScoredCandidate {
    const DriftColumn *column;
    int64_t slot;
    double score;
};

// What a drift search needs of the tree and the node, read once.
struct DriftSearch {
    kernels::SplitRule rule;
    double min_samples = 0.0;
    int64_t node_rows = 0;
    bool concept = false;  // concept drift over (target class, feature class) cells, else psi over bins
    kernels::ConceptTables tables;
};

// The columns the search scores, in the tree's order, prepared; false when
// the hooks must decide (a column the comparison lacks, or one the tree
// cannot prepare).
bool collect_drift_columns(nb::handle self, nb::handle anode, const DriftSearch &search,
                           std::vector<DriftColumn> &columns) {
    nb::object x_columns = self.attr("x_columns"), y_columns = self.attr("y_columns");
    Py_ssize_t features = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object feature = x_columns[position];
        if (!truthy(self.attr("is_split_feature")(feature))) continue;
        DriftColumn column;
        column.position = position;
        column.feature = feature;
        if (truthy(self.attr("is_categorical")(feature))) {
            column.categorical = true;
        } else if (!truthy(self.attr("is_continuous")(feature))) {
            continue;
        }
        require_rule_name(feature);  // a feature no rule can name is refused, not left out
        if (!py_contains(y_columns, feature)) return false;  // the hooks raise the look-up error
        column.prepared = prepare_column(self, position, column.categorical);
        if (!column.prepared) return false;
        Py_ssize_t y_position = nb::cast<Py_ssize_t>(y_columns.attr("index")(feature));
        column.y_prepared = prepare_y_column(self, y_position, *column.prepared, column.categorical);
        if (!column.categorical) {
            column.fractions = quantile_fractions(search.min_samples, (double)search.node_rows);
            if (column.fractions.empty()) {
                nb::object present = present_values(get_x_masked_feature(self, anode, feature));
                if (py_len(imp("numpy.unique")(present)) <= 1) continue;
                column.fallback_candidates = continuous_candidates(self, anode, feature, present);
                for (nb::handle value : column.fallback_candidates)
                    column.fallback_bounds.push_back(nb::cast<double>(nb::float_(value)));
            }
        }
        columns.push_back(std::move(column));
    }
    sort_unsorted_columns_of(columns);
    return true;
}

// The buffers of every column on both samples; false when a buffer does not
// have the node's rows (the hooks decide).
bool drift_column_buffers(const std::vector<DriftColumn> &columns, const kernels::DriftNode &node,
                          std::vector<kernels::DriftColumnBuffers> &buffers) {
    buffers.assign(columns.size(), kernels::DriftColumnBuffers{});
    for (size_t i = 0; i < columns.size(); ++i) {
        const PreparedColumn &prepared = *columns[i].prepared, &y_prepared = *columns[i].y_prepared;
        kernels::DriftColumnBuffers &buffer = buffers[i];
        buffer.categorical = columns[i].categorical;
        if (buffer.categorical) {
            CodeArray x_codes = nb::cast<CodeArray>(prepared.codes), y_codes = nb::cast<CodeArray>(y_prepared.codes);
            if ((int64_t)x_codes.shape(0) != node.x_rows || (int64_t)y_codes.shape(0) != node.y_rows) return false;
            buffer.x_codes = x_codes.data();
            buffer.y_codes = y_codes.data();
            buffer.categories = py_len(prepared.categories);
        } else {
            ValueArray x_values = nb::cast<ValueArray>(prepared.values), y_values = nb::cast<ValueArray>(y_prepared.values);
            OrderArray x_order = nb::cast<OrderArray>(prepared.order), y_order = nb::cast<OrderArray>(y_prepared.order);
            if ((int64_t)x_values.shape(0) != node.x_rows || (int64_t)y_values.shape(0) != node.y_rows) return false;
            buffer.x_values = x_values.data();
            buffer.y_values = y_values.data();
            buffer.x_order = x_order.data();
            buffer.y_order = y_order.data();
            buffer.x_order_length = (int64_t)x_order.shape(0);
            buffer.y_order_length = (int64_t)y_order.shape(0);
        }
    }
    return true;
}

nb::object int64_array(const std::vector<int64_t> &values) {
    nb::list items;
    for (int64_t value : values) items.append(value);
    return imp("numpy.array")(items, nb::arg("dtype") = imp("numpy.int64"));
}

// Scores every candidate of one column (the categories present at the node,
// or the continuous bounds) and appends those with a score; false when the
// hooks must decide (a drift side without comparison rows, which the measure
// refuses with its own error).
bool score_drift_column(const DriftColumn &column, const DriftSearch &search, const kernels::LeftCounts &x_node,
                        const kernels::LeftCounts &y_node, int64_t bin_count, std::vector<ScoredCandidate> &scored) {
    const kernels::DriftSplitCounts &counts = column.counts;
    std::vector<int64_t> slots;
    if (column.categorical) {
        for (int64_t code = 0; code < (int64_t)counts.base.rows.size(); ++code)
            if (counts.base.rows[(size_t)code] > 0) slots.push_back(code);
    } else {
        for (int64_t index = 0; index < (int64_t)counts.candidates.size(); ++index) slots.push_back(index);
    }
    if (slots.empty()) return true;
    const Py_ssize_t count = (Py_ssize_t)slots.size();
    const int64_t comparison_total = y_node.rows[0];
    std::vector<int64_t> base_left, base_right, comparison_left, comparison_right;
    std::vector<int64_t> base_left_rows, base_right_rows, comparison_left_rows, comparison_right_rows;
    std::vector<bool> usable;
    for (int64_t slot : slots) {
        int64_t left_rows = counts.base.rows[(size_t)slot], right_rows = search.node_rows - left_rows;
        int64_t comparison_left_count = counts.comparison.rows[(size_t)slot];
        int64_t comparison_right_count = comparison_total - comparison_left_count;
        // drift: a side of fewer than two base rows is no split; concept
        // drift scores every split; a side without comparison rows has no
        // score in either (there is no drift to measure in it)
        bool split = search.concept || (left_rows >= 2 && right_rows >= 2);
        usable.push_back(split);
        base_left_rows.push_back(left_rows);
        base_right_rows.push_back(right_rows);
        comparison_left_rows.push_back(comparison_left_count);
        comparison_right_rows.push_back(comparison_right_count);
        for (int64_t bin = 0; bin < bin_count; ++bin) {
            int64_t base_count = counts.base.bins[(size_t)(slot * bin_count + bin)];
            int64_t comparison_count = counts.comparison.bins[(size_t)(slot * bin_count + bin)];
            base_left.push_back(base_count);
            base_right.push_back(x_node.bins[(size_t)bin] - base_count);
            comparison_left.push_back(comparison_count);
            comparison_right.push_back(y_node.bins[(size_t)bin] - comparison_count);
        }
    }
    std::vector<double> left_values((size_t)count), right_values((size_t)count);
    if (search.concept) {
        nb::gil_scoped_release unlocked;
        for (Py_ssize_t k = 0; k < count; ++k) {
            size_t offset = (size_t)k * (size_t)bin_count;
            left_values[(size_t)k] =
                kernels::concept_drift_side_score(&base_left[offset], &comparison_left[offset], search.tables);
            right_values[(size_t)k] =
                kernels::concept_drift_side_score(&base_right[offset], &comparison_right[offset], search.tables);
        }
    } else {
        nb::object left_scores = side_psi(int_matrix(base_left, count, bin_count), int64_array(base_left_rows),
                                          int_matrix(comparison_left, count, bin_count), int64_array(comparison_left_rows));
        nb::object right_scores = side_psi(int_matrix(base_right, count, bin_count), int64_array(base_right_rows),
                                           int_matrix(comparison_right, count, bin_count), int64_array(comparison_right_rows));
        ValueArray left_array = nb::cast<ValueArray>(left_scores), right_array = nb::cast<ValueArray>(right_scores);
        std::copy(left_array.data(), left_array.data() + count, left_values.begin());
        std::copy(right_array.data(), right_array.data() + count, right_values.begin());
    }
    const double no_score = std::numeric_limits<double>::quiet_NaN();
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (!usable[(size_t)k]) continue;
        double left = comparison_left_rows[(size_t)k] == 0 ? no_score : left_values[(size_t)k];
        double right = comparison_right_rows[(size_t)k] == 0 ? no_score : right_values[(size_t)k];
        bool left_large = base_left_rows[(size_t)k] >= search.rule.min_samples;
        bool right_large = base_right_rows[(size_t)k] >= search.rule.min_samples;
        double score;
        if (left_large != right_large)
            score = left_large ? left : right;
        else if (std::isnan(left))
            score = right;
        else if (std::isnan(right))
            score = left;
        else
            score = kernels::better_score(right, left, search.rule.maximize) ? right : left;
        if (std::isnan(score)) continue;
        scored.push_back({&column, slots[(size_t)k], score});
    }
    return true;
}

// The split of the best candidate as the hooks give it: (feature, value,
// score), None without a candidate. Figures summed apart from the measure's
// own order (the concept-drift measures, psi over categories) may differ
// from it in the last bits: with `confirm`, the candidates within rounding of
// the best are scored again through the hooks, in search order, and the
// hooks' comparison picks among them.
nb::object pick_drift_split(nb::handle self, nb::handle anode, const std::vector<ScoredCandidate> &scored,
                            bool maximize, bool confirm) {
    const ScoredCandidate *winner = nullptr;
    for (const ScoredCandidate &candidate : scored)
        if (!winner || kernels::better_score(candidate.score, winner->score, maximize)) winner = &candidate;
    if (!winner) return nb::none();
    auto split_value = [&](const DriftColumn &column, int64_t candidate) -> nb::object {
        if (column.categorical) return column.prepared->categories[nb::int_(candidate)];
        if (column.fallback_candidates.is_valid()) return column.fallback_candidates[nb::int_(candidate)];
        double bound = column.counts.candidates[(size_t)candidate];
        return column.prepared->object_values ? nb::object(nb::float_(bound)) : nb::object(imp("numpy.float64")(bound));
    };
    // the score object as the scoring hook gives it for a split
    auto hook_score = [&](const DriftColumn &column, nb::handle value) {
        return column.categorical ? self.attr("score_split_categorical")(anode, value, column.feature)
                                  : self.attr("score_split_continuous")(anode, value, column.feature);
    };
    if (!confirm) {
        nb::object value = split_value(*winner->column, winner->slot);
        return nb::make_tuple(winner->column->feature, value, hook_score(*winner->column, value));
    }
    nb::object best_split = nb::none(), best_score = nb::none();
    nb::object better = self.attr("better_split_score");
    for (const ScoredCandidate &candidate : scored) {
        if (!near_score(candidate.score, winner->score)) continue;
        nb::object value = split_value(*candidate.column, candidate.slot);
        nb::object score = hook_score(*candidate.column, value);
        if (truthy(better(score, best_score))) {
            best_score = score;
            best_split = nb::make_tuple(candidate.column->feature, value, score);
        }
    }
    return best_split;
}

// The best split by psi over fixed bins, or by concept drift over class
// tables (None when no candidate wins), or nothing when the hooks must decide.
std::optional<nb::object> native_psi_search(nb::handle self, nb::handle anode, const BinPlan &plan) {
    nb::object x_mask_object = imp("numpy.ascontiguousarray")(anode.attr("x_mask"));
    nb::object y_mask_object = anode.attr("y_mask");
    if (!zq::isinstance(y_mask_object, imp("numpy.ndarray")) ||
        nb::cast<std::string>(y_mask_object.attr("dtype").attr("kind")) != "b")
        return std::nullopt;
    y_mask_object = imp("numpy.ascontiguousarray")(y_mask_object);
    FlagArray x_mask = nb::cast<FlagArray>(x_mask_object), y_mask = nb::cast<FlagArray>(y_mask_object);
    BinArray x_bins = nb::cast<BinArray>(plan.x_bins), y_bins = nb::cast<BinArray>(plan.y_bins);
    kernels::DriftNode node;
    node.x_rows = (int64_t)x_mask.shape(0);
    node.y_rows = (int64_t)y_mask.shape(0);
    if ((int64_t)x_bins.shape(0) != node.x_rows || (int64_t)y_bins.shape(0) != node.y_rows) return std::nullopt;
    node.x_mask = reinterpret_cast<const uint8_t *>(x_mask.data());
    node.y_mask = reinterpret_cast<const uint8_t *>(y_mask.data());
    node.x_bins = x_bins.data();
    node.y_bins = y_bins.data();
    node.bin_count = plan.bin_count;

    DriftSearch search;
    search.concept = plan.concept_tables.has_value();
    search.tables = plan.concept_tables.value_or(kernels::ConceptTables{});
    search.min_samples = nb::cast<double>(nb::float_(self.attr("min_samples")));
    search.rule.min_samples = (int64_t)std::ceil(search.min_samples);
    search.rule.maximize = truthy(self.attr("maximize"));
    search.node_rows = nb::cast<int64_t>(anode.attr("number_of_samples"));

    std::vector<DriftColumn> columns;
    if (!collect_drift_columns(self, anode, search, columns)) return std::nullopt;
    std::vector<kernels::DriftColumnBuffers> buffers;
    if (!drift_column_buffers(columns, node, buffers)) return std::nullopt;
    kernels::LeftCounts x_node, y_node;
    {
        nb::gil_scoped_release unlocked;
        x_node = kernels::node_counts(node.x_mask, node.x_rows, node.x_bins, node.bin_count);
        y_node = kernels::node_counts(node.y_mask, node.y_rows, node.y_bins, node.bin_count);
        kernels::parallel_for(columns.size(), [&](size_t index) {
            DriftColumn &column = columns[index];
            column.counts = kernels::drift_split_counts(node, buffers[index], column.fractions, column.fallback_bounds);
        });
    }
    std::vector<ScoredCandidate> scored;
    for (const DriftColumn &column : columns) {
        if (column.counts.distinct <= 1) continue;
        if (!score_drift_column(column, search, x_node, y_node, node.bin_count, scored)) return std::nullopt;
    }
    // figures summed apart from the measure's own order are confirmed by the hooks
    const bool confirm = search.concept || plan.confirm;
    return pick_drift_split(self, anode, scored, search.rule.maximize, confirm);
}

nb::object find_best_split(nb::handle self, nb::handle anode) {
    if (native_search_allowed(self, anode)) {
        nb::object hits = accuracy_hits_of(self);
        if (!hits.is_none() && anode.attr("y_mask").is(anode.attr("x_mask"))) {
            std::optional<nb::object> found = native_split_search(self, anode, hits);
            if (found) return *found;
        }
        HeldBinPlan plan = psi_bins_of(self);
        if (plan) {
            std::optional<nb::object> found = native_psi_search(self, anode, *plan);
            if (found) return *found;
        }
    }
    SearchBest best;
    nb::object x_columns = self.attr("x_columns");
    Py_ssize_t features = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object feature = x_columns[position];
        if (!truthy(self.attr("is_split_feature")(feature))) continue;
        require_rule_name(feature);  // a feature no rule can name is refused, not left out
        search_column_with_hooks(self, anode, feature, best);
        log_debug(self, {nb::str("Best Split "), in_quotes(best.split)});
    }
    return best.split;
}

// ---------------------------------------------------------------- listings and DOT text

nb::object summary_class() {
    return trees::segment_summary_class.get();
}

void enter_segment(nb::handle self, nb::dict listing, nb::handle node, bool simplify) {
    nb::object name = node.attr("segment_name");
    nb::object key;
    if (py_len(name) == 0) {
        key = nb::str("all");
    } else if (simplify) {
        // the tree's own simplify_segment_name reads the node's kept tree
        HandedRule handed(name, node_rule(node, NodeText::Rule));
        key = self.attr("simplify_segment_name")(name);
    } else {
        key = name;
    }
    Py_ssize_t parent = nb::cast<Py_ssize_t>(node.attr("parent_index"));
    nb::object parent_rule =
        parent == -1 ? nb::none() : nb::object(self.attr("nodes")[parent].attr("segment_name"));
    listing[key] = kw_call(summary_class(), {},
                           {{"business_rule_or_mask", node.attr("x_mask")},
                            {"score", node.attr("score")},
                            {"number_of_samples", node.attr("number_of_samples")},
                            {"total_number_of_samples", self.attr("number_of_samples")},
                            {"raw_business_rule", name},
                            {"parent_business_rule", parent_rule}});
}

nb::dict get_segments(nb::handle self, nb::handle simplify) {
    return list_valid_segments(self, simplify, &enter_segment);
}

nb::dict get_all_segments(nb::handle self, nb::handle simplify, nb::handle include_segments_below_min) {
    return list_all_segments(self, simplify, include_segments_below_min, &enter_segment);
}

// One node's DOT statement; a node without a score writes its size after a
// blank, as trees have always been drawn.
std::string node_statement(nb::handle self, nb::handle node, Py_ssize_t index) {
    std::string colour = truthy(self.attr("exceeds_threshold")(node)) ? "red" : "blue";
    std::string shape = py_gt(self.attr("min_samples"), node.attr("number_of_samples")) ? "square" : "circle";
    nb::object score = node.attr("score");
    std::string size = format_of(node.attr("number_of_samples"));
    if (!score.is_none())
        return std::to_string(index) + " [label = \"score = " + format_of(score, "0.4f") + "\nsize = " + size +
               "\", color=" + colour + ", shape=" + shape + "]\n";
    return std::to_string(index) + " [label = \"score = None\n size = " + size + "\", color = " + colour +
           ",shape=" + shape + "]\n";
}

nb::str as_dot(nb::handle self) { return tree_dot(self, format_of(self.attr("get_title")()), &node_statement); }

// ---------------------------------------------------------------- ZorqBaseDecisionTree

// A kind list counts as supplied when it holds at least one name.
bool supplied(nb::handle names) { return !names.is_none() && py_len(names) > 0; }

// Guessed names (text) mapped back to the frame's own column labels.
nb::list labels_of(nb::handle guessed, nb::handle columns) {
    nb::list labels;
    for (nb::handle name : guessed) {
        nb::object found = nb::none();
        for (nb::handle label : columns) {
            if (py_eq(label, name)) { found = nb::borrow(label); break; }
        }
        if (found.is_none())
            for (nb::handle label : columns) {
                if (py_eq(nb::str(label), nb::str(name))) { found = nb::borrow(label); break; }
            }
        labels.append(found.is_none() ? nb::borrow(name) : found);
    }
    return labels;
}

nb::object category_set(nb::handle self, nb::handle x, nb::handle name) {
    nb::object config = self.attr("config");
    nb::object column = x[name];
    if (nb::borrow<nb::dict>(config).contains("encoders")) {
        nb::object encoders = config["encoders"];
        if (py_contains(encoders, name)) {
            nb::object codes = column.attr("astype")(imp("builtins.int"));
            return nb::set(encoders[name].attr("inverse_transform")(codes));
        }
    }
    return nb::set(column.attr("unique")());
}

void zorq_init(nb::handle self, nb::handle x, nb::handle y, nb::handle continuous, nb::handle categorical,
               nb::handle threshold, nb::handle min_samples, nb::handle max_depth, nb::handle maximize,
               nb::handle find_most_granular, nb::handle split_on_features, nb::dict kwargs) {
    self.attr("config") = kwargs;
    self.attr("continuous") = continuous.is_none() ? nb::object(nb::list()) : nb::borrow(continuous);
    self.attr("categorical") = categorical.is_none() ? nb::object(nb::list()) : nb::borrow(categorical);
    self.attr("maximize") = maximize;
    self.attr("find_most_granular") = find_most_granular;
    nb::object numeric = kw_call(x.attr("select_dtypes"), {}, {{"include", nb::make_tuple(imp("numpy.number"))}});
    self.attr("num_dtypes") = list_of(numeric.attr("columns"));
    nb::list columns = list_of(x.attr("columns"));
    self.attr("split_on_features") = split_on_features.is_none() ? nb::object(list_of(columns)) : nb::borrow(split_on_features);
    bool has_categorical = supplied(self.attr("categorical")), has_continuous = supplied(self.attr("continuous"));
    if (!has_categorical && has_continuous) {
        self.attr("categorical") = labels_not_in(columns, self.attr("continuous"));
    } else if (has_categorical && !has_continuous) {
        self.attr("continuous") = labels_not_in(columns, self.attr("categorical"));
    } else if (!has_categorical && !has_continuous) {
        ColumnKinds guessed =
            column_kinds(self.type().attr("guess_categorical_continuous")(x, columns), "guess_categorical_continuous");
        self.attr("categorical") = labels_of(guessed.categorical, columns);
        self.attr("continuous") = labels_of(guessed.continuous, columns);
    }
    self.attr("threshold") = threshold;
    nb::dict cat_sets;
    self.attr("cat_sets") = cat_sets;
    for (nb::handle name : self.attr("categorical")) {
        if (!py_contains(columns, name)) continue;
        cat_sets[name] = category_set(self, x, name);
    }
    nb::dict base_kwargs;
    base_kwargs["x"] = x;
    base_kwargs["y"] = y;
    base_kwargs["min_samples"] = min_samples;
    base_kwargs["max_depth"] = max_depth;
    for (auto [key, value] : kwargs) base_kwargs[key] = value;
    nb::object base = trees::base_decision_tree_class.get();
    call_kw(base.attr("__init__"), nb::make_tuple(self), base_kwargs);
}

bool zorq_is_split_feature(nb::handle self, nb::handle acolumn) { return py_contains(self.attr("split_on_features"), acolumn); }
bool zorq_is_categorical(nb::handle self, nb::handle acolumn) { return py_contains(self.attr("categorical"), acolumn); }
bool zorq_is_continuous(nb::handle self, nb::handle acolumn) { return py_contains(self.attr("continuous"), acolumn); }

// A NaN counts as none: it never wins, and any number beats it.
bool zorq_better_split_score(nb::handle self, nb::handle ascore1, nb::handle ascore2) {
    if (is_nan_or_none(ascore1)) return false;
    if (is_nan_or_none(ascore2)) return true;
    return truthy(self.attr("maximize")) ? py_gt(ascore1, ascore2) : py_gt(ascore2, ascore1);
}

bool score_is_nan(nb::handle score) { return !score.is_none() && is_nan_or_none(score); }

bool zorq_stop_split(nb::handle self, nb::handle anode) {
    nb::object score = anode.attr("score");
    if (score.is_none()) return true;
    nb::object min_samples = self.attr("min_samples");
    if (py_gt(min_samples, nb::int_(0)) && py_gt(min_samples, anode.attr("number_of_samples"))) return true;
    nb::object max_depth = self.attr("max_depth");
    if (py_gt(max_depth, nb::int_(0)) && !py_gt(max_depth, anode.attr("depth"))) return true;
    if (py_eq(score, imp("numpy.inf"))) return true;
    if (score_is_nan(score)) return true;
    if (truthy(self.attr("find_most_granular"))) return false;
    nb::object threshold = self.attr("threshold");
    return truthy(self.attr("maximize")) ? py_gt(score, threshold) : py_gt(threshold, score);
}

nb::object zorq_score_split_categorical(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature) {
    return kw_call(self.attr("score_split"), {anode},
                   {{"split_feature", split_feature}, {"split_function", split_functions().equal},
                    {"split_value", split_value}, {"split_symbol", nb::str("==")}});
}
nb::object zorq_score_split_continuous(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature) {
    return kw_call(self.attr("score_split"), {anode},
                   {{"split_feature", split_feature}, {"split_function", split_functions().at_most},
                    {"split_value", split_value}, {"split_symbol", nb::str("<=")}});
}

nb::object zorq_guess(nb::handle data, nb::handle acolumns) {
    return datasets::guess_categorical_and_continuous(data, acolumns);
}

// ---------------------------------------------------------------- segment names

// The literal of a split value in the tree's rules: an encoded column's
// decoded category, otherwise the value itself, each written in its own type
// (integer categories bare, texts quoted even when they look like numbers).
nb::str zorq_get_real_name(nb::handle self, nb::handle afeature, nb::handle avalue) {
    nb::object config = self.attr("config");
    if (nb::borrow<nb::dict>(config).contains("encoders")) {
        nb::object encoders = config["encoders"];
        if (truthy(encoders) && py_contains(encoders, afeature)) {
            nb::list code;
            code.append(imp("builtins.int")(avalue));
            nb::object decoded = getitem(encoders[afeature].attr("inverse_transform")(code), 0);
            return text(rule_literal(decoded));
        }
    }
    return text(rule_literal(avalue));
}

// How the missing rows of a categorical column of the tree's frame `which`
// ("x" or "y") answer its exclusions: the frames' own dtypes decide (see
// nullable_columns).
MissingRows frame_missing_rows(nb::handle self, const char *which, nb::handle column) {
    nb::object columns = self.attr(which[0] == 'x' ? "x_columns" : "y_columns");
    if (!py_contains(columns, column)) return MissingRows::Absent;
    // x's category set holds its column's values (decoded ones do not say)
    nb::object cat_sets = nb::getattr(self, "cat_sets", nb::none());
    bool decoded = nb::borrow<nb::dict>(self.attr("config")).contains("encoders");
    if (which[0] == 'x' && !decoded && nb::isinstance<nb::dict>(cat_sets) && nb::borrow<nb::dict>(cat_sets).contains(column)) {
        bool has_missing = false;
        for (nb::handle value : nb::borrow<nb::dict>(cat_sets)[column]) has_missing = has_missing || is_missing_value(value);
        if (!has_missing) return MissingRows::Absent;
        return py_contains(nullable_columns(self, which), column) ? MissingRows::Dropped : MissingRows::Selected;
    }
    nb::object values = getitem(self.attr(which), tup({nb::slice(nb::none(), nb::none(), nb::none()),
                                                      nb::int_(column_position(columns, column))}));
    if (!truthy(imp("numpy.any")(imp("pandas.isna")(values)))) return MissingRows::Absent;
    return py_contains(nullable_columns(self, which), column) ? MissingRows::Dropped : MissingRows::Selected;
}

// The missing rows of a categorical column over every frame the tree's
// rules select from, worked out once per tree and column.
MissingRows tree_missing_rows(nb::handle self, nb::handle column) {
    return kept_missing_rows(self, column, [&]() {
        MissingRows missing = frame_missing_rows(self, "x", column);
        if (truthy(self.attr("disjoint_mask"))) missing = combined_missing_rows(missing, frame_missing_rows(self, "y", column));
        return missing;
    });
}

// The categories a simplified name may list in place of exclusions: those of
// every frame the rules select from. A comparison frame may hold a category
// the base lacks; the exclusions select its rows, the base's remaining
// categories would not. Worked out once per tree.
nb::object naming_category_sets(nb::handle self) {
    nb::object cat_sets = self.attr("cat_sets");
    if (!truthy(self.attr("disjoint_mask")) || !nb::isinstance<nb::dict>(cat_sets)) return cat_sets;
    nb::object kept = nb::getattr(self, "_naming_cat_sets", nb::none());
    if (!kept.is_none()) return kept;
    nb::object y_columns = self.attr("y_columns"), y = self.attr("y");
    nb::object config = self.attr("config");
    nb::object encoders = nb::borrow<nb::dict>(config).contains("encoders") ? nb::object(config["encoders"]) : nb::none();
    nb::dict sets;
    for (auto [name, values] : nb::borrow<nb::dict>(cat_sets)) {
        nb::set joined = nb::borrow<nb::set>(imp("builtins.set")(values));
        if (py_contains(y_columns, name)) {
            nb::object column = getitem(y, tup({nb::slice(nb::none(), nb::none(), nb::none()),
                                                nb::int_(column_position(y_columns, name))}));
            if (!encoders.is_none() && truthy(encoders) && py_contains(encoders, name))
                column = getitem(encoders, name).attr("inverse_transform")(column.attr("astype")(imp("builtins.int")));
            // a value equal to a known one (2.0 for 2) adds nothing
            for (nb::handle value : imp("pandas.unique")(column)) joined.add(value);
        }
        sets[name] = joined;
    }
    nb::setattr(self, "_naming_cat_sets", sets);
    return sets;
}

nb::str zorq_simplify_segment_name(nb::handle self, nb::handle asegment_name, nb::handle) {
    MissingRowsOf missing_rows = [&](nb::handle column) {
        return column.is_none() ? MissingRows::Unknown : tree_missing_rows(self, column);
    };
    const std::string rule = utf8(asegment_name);
    std::shared_ptr<const kernels::Node> tree = rule.empty() ? nullptr : rule_tree(asegment_name, rule);
    return text(simplified_rule(rule, tree.get(), self.attr("categorical"), self.attr("continuous"),
                                naming_category_sets(self), missing_rows));
}

// ---------------------------------------------------------------- bindings

void def_tree_node(nb::module_ &m) {
    ClassNs ns(m, "TreeNode");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().a("x_mask", nb::none()).a("y_mask", nb::none()).a("depth", nb::int_(0))
                  .a("segment_name", nb::str("")).stars("kwargs"),
              &node_init);
    ns.method("isleaf", Sig().self().returns("bool"), &node_isleaf);
    trees::tree_node_class.define(m, ns.make());
}

void def_base_kinds_and_scores(ClassNs &ns) {
    abstract_with_body(ns, "is_categorical", Sig().self().at("acolumn", "str").returns("bool"),
                       &base_is_categorical, "Returns True when the feature is categorical.");
    abstract_with_body(ns, "is_continuous", Sig().self().at("acolumn", "str").returns("bool"),
                       &base_is_continuous, "Returns True when the feature is continuous.");
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"),
              &base_is_split_feature, "Returns True when the feature is a candidate for splitting.");
    abstract_with_body(ns, "calculate_score", Sig().self().at("anode", "TreeNode").returns("Any"),
                       &no_node_answer, "Returns a score for this node.");
    abstract_with_body(ns, "better_split_score", Sig().self().at("ascore1", "Any").at("ascore2", "Any").returns("bool"),
                       &base_better_split_score, "Returns True when the first split score is better than the second.");
    abstract_with_body(ns, "score_split_categorical",
                       Sig().self().at("anode", "TreeNode").at("split_value", "Any").at("split_feature", "str").returns("Any"),
                       &no_split_answer,
                       "Returns the score of splitting the node at a value of a categorical feature.");
    abstract_with_body(ns, "score_split_continuous",
                       Sig().self().at("anode", "TreeNode").at("split_value", "float").at("split_feature", "str").returns("Any"),
                       &no_split_answer,
                       "Returns the score of splitting the node at a value of a continuous feature.");
    ns.method("find_best_split", Sig().self().at("anode", "TreeNode").returns("Optional[Tuple[str, Number, Any]]"),
              &find_best_split,
              "Returns the best split of the node as (feature, value, score), or None.");
    abstract_with_body(ns, "stop_split", Sig().self().at("anode", "TreeNode").returns("bool"),
                       &no_node_answer, "Returns True when splitting stops at the node.");
    abstract_with_body(ns, "get_real_name", Sig().self().at("afeature", "str").at("avalue", "int").returns("str"),
                       &base_get_real_name, "Returns the shown form of a value of a feature.");
    abstract_with_body(ns, "is_node_segment_valid", Sig().self().at("anode", "TreeNode").returns("bool"),
                       &base_is_node_segment_valid, "Returns True when the node is a valid segment.");
    ns.method("simplify_segment_name", Sig().self().at("asegment_name", "str").returns("str"),
              &base_simplify_segment_name, "Returns the simplified form of a segment rule.");
    ns.method("get_title", Sig().self().returns("str"), &base_get_title,
              "Returns the title of the tree.");
}

void def_base_growth_and_listings(ClassNs &ns) {
    ns.method("create_split_node",
              Sig().self().at("anode", "TreeNode").at("splitfunc", "Callable").at("split_value", "Any")
                  .at("split_symbol", "str").at("column_name", "str").returns("TreeNode"),
              &create_split_node,
              "Returns the child of the node for one side of a split.");
    ns.method("build_decision_tree", Sig().self().returns("None"),
              &build_decision_tree, "Builds the decision tree.");
    ns.method("get_segments", Sig().self().at("simplify", "bool", nb::bool_(true)).returns("SegmentSummaryDict"),
              &get_segments, "Returns the segments that meet the validity rules.");
    ns.method("get_all_segments",
              Sig().self().at("simplify", "bool", nb::bool_(true)).at("include_segments_below_min", "bool", nb::bool_(false))
                  .returns("SegmentSummaryDict"),
              &get_all_segments, "Returns the segments of the tree that hold enough rows.");
    ns.method("as_dot", Sig().self().returns("str"), &as_dot, "Returns the tree as Graphviz DOT text.");
}

void def_base_getters(ClassNs &ns) {
    ns.method("get_x_masked_feature", Sig().self().at("anode", "TreeNode").at("afeature", "Optional[str]", nb::none()),
              &get_x_masked_feature);
    ns.method("get_x_masked", Sig().self().at("anode", "TreeNode"), &get_x_masked);
    ns.method("get_y_masked_feature", Sig().self().at("anode", "TreeNode").at("afeature", "Optional[str]", nb::none()),
              &get_y_masked_feature);
    ns.method("get_y_masked", Sig().self().at("anode", "TreeNode"), &get_y_masked);
    abstract_with_body(ns, "exceeds_threshold", Sig().self().at("anode", "TreeNode").returns("bool"),
                       &base_exceeds_threshold, "Returns True when the node's score exceeds the threshold.");
}

void def_base_tree(nb::module_ &m) {
    ClassNs ns(m, "BaseDecisionTree", "Abstract decision tree");
    ns.method("__init__",
              Sig().self().a("x").a("y").a("min_samples", nb::int_(2)).a("max_depth", nb::int_(-1))
                  .a("disjoint_mask", nb::bool_(false)).stars("kwargs"),
              &tree_init);
    def_base_kinds_and_scores(ns);
    def_base_growth_and_listings(ns);
    def_base_getters(ns);
    trees::base_decision_tree_class.define(m, ns.make_abc());
    OwnHooks &own = own_hooks();
    own.find_best_split = ns.get("find_best_split");
    own.get_x_masked_feature = ns.get("get_x_masked_feature");
}

void def_zorq_rules(ClassNs &ns) {
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &zorq_is_split_feature);
    ns.method("is_categorical", Sig().self().at("acolumn", "str").returns("bool"), &zorq_is_categorical);
    ns.method("is_continuous", Sig().self().at("acolumn", "str").returns("bool"), &zorq_is_continuous);
    ns.method("better_split_score", Sig().self().at("ascore1", "Any").at("ascore2", "Any").returns("bool"),
              &zorq_better_split_score);
    ns.method("get_real_name", Sig().self().at("afeature", "str").at("avalue", "int").returns("str"), &zorq_get_real_name);
    ns.method("simplify_segment_name",
              Sig().self().at("asegment_name", "str").at("quote_cat", "bool", nb::bool_(false)).returns("str"),
              &zorq_simplify_segment_name);
    ns.method("stop_split", Sig().self().at("anode", "TreeNode").returns("bool"), &zorq_stop_split);
}

void def_zorq_scoring(ClassNs &ns) {
    ns.ns["score_split"] = abstract_method(ns.function(
        "score_split",
        Sig().self().at("anode", "TreeNode").at("split_feature", "str").at("split_function", "Callable[[np.ndarray, Any], List[bool]]")
            .at("split_value", "Any").at("split_symbol", "str").returns("Any"),
        &no_score_split,
        "Returns the score of splitting the node at split_value of split_feature by split_function; split_symbol is "
        "a split symbol (used to create the segment name)."));
    ns.method("score_split_categorical",
              Sig().self().at("anode", "TreeNode").at("split_value", "Any").at("split_feature", "str").returns("Any"),
              &zorq_score_split_categorical);
    ns.method("score_split_continuous",
              Sig().self().at("anode", "TreeNode").at("split_value", "float").at("split_feature", "str").returns("Any"),
              &zorq_score_split_continuous);
    ns.method("exceeds_threshold", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::exceeds_threshold);
    ns.method("is_node_segment_valid", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::is_node_segment_valid);
    ns.method("has_valid_children", Sig().self().at("anode", "TreeNode").returns("bool"), &trees::has_valid_children);
    ns.staticmethod("guess_categorical_continuous",
                    Sig().a("data").at("acolumns", "List[str]").returns("Tuple[List[str], List[str]]"), &zorq_guess);
}

void def_zorq_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqBaseDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().a("x").a("y").at("continuous", "Optional[List[str]]", nb::none())
                  .at("categorical", "Optional[List[str]]", nb::none()).at("threshold", "float", nb::float_(0.5))
                  .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1))
                  .at("maximize", "bool", nb::bool_(true)).at("find_most_granular", "bool", nb::bool_(false))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none()).stars("kwargs"),
              &zorq_init);
    def_zorq_rules(ns);
    def_zorq_scoring(ns);
    trees::zorq_base_decision_tree_class.define(m, ns.make_abc(nb::make_tuple(m.attr("BaseDecisionTree"))));
    OwnHooks &own = own_hooks();
    own.score_split_categorical = ns.get("score_split_categorical");
    own.score_split_continuous = ns.get("score_split_continuous");
    own.better_split_score = ns.get("better_split_score");
}

void def_split_functions() {
    SplitFunctions &split = split_functions();
    if (split.equal.is_valid()) return;
    Sig two = Sig().a("column").a("value");
    split.equal = fn(nb::handle(), "split_equal", two, &split_equal);
    split.not_equal = fn(nb::handle(), "split_not_equal", two, &split_not_equal);
    split.at_most = fn(nb::handle(), "split_at_most", two, &split_at_most);
    split.above = fn(nb::handle(), "split_above", two, &split_above);
}

}  // namespace

ZQ_MODULE(init_core_algorithms_abstract_decision_tree, "zorq_quorvel.core.algorithms.abstract_decision_tree") {
    imp("numpy");
    imp("pandas");
    datasets::utils_module.get();
    from_import(m, "zorq_quorvel.core.algorithms.segment_types", {"SegmentSummary", "SegmentSummaryDict"});
    def_split_functions();
    def_tree_node(m);
    trees::def_node_conditions(m);
    trees::node_conditions_class.define(m, m.attr("_NodeConditions"));
    def_base_tree(m);
    def_zorq_tree(m);
}
