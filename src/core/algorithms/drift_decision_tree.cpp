// Module zorq_quorvel.core.algorithms.drift_decision_tree: the segment tree
// whose node score is the drift of one feature between the node's base rows
// and its comparison rows.
#include "core/algorithms/tree_hooks_support.h"
#include "core/calculation_handlers.h"
#include "core/algorithms/drift_decision_tree.h"
#include "core/algorithms/base_tree_support.h"
#include "core/algorithms/child_rows_support.h"
#include "core/algorithms/prepared_columns_support.h"
#include "core/algorithms/split_search_support.h"
#include "core/algorithms/split_scorings_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/weak_memos_support.h"
#include "kernels/concept_drift_split.h"
#include "kernels/split_search.h"
#include "kernels/value_ranks.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <optional>
#include "host/arrays.h"
#include "host/made_once.h"

using namespace zq;
using namespace zq::trees;

namespace {

void drift_init(nb::handle self, nb::handle x, nb::handle y, nb::handle score_feature, nb::handle measure,
                nb::handle continuous, nb::handle categorical, nb::handle maximize, nb::handle threshold,
                nb::handle min_samples, nb::handle max_depth, nb::handle find_most_granular,
                nb::handle split_on_features, nb::dict kwargs) {
    init_base_tree(self, x, y, continuous, categorical, threshold, min_samples, max_depth, maximize, find_most_granular,
                   split_on_features, kwargs);
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("disjoint_mask") = true;
    self.attr("kwargs") = kwargs;
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!trees::zorq_is_split_feature(self, acolumn)) return false;
    return !py_eq(acolumn, self.attr("score_feature"));
}

// The measure's value between a node's base and comparison values; None (no
// score) where either holds no value (no row, or missing values only),
// without asking the measure.
nb::object measured(nb::handle self, nb::handle base_sample, nb::handle comparison_sample) {
    if (holds_no_value(base_sample) || holds_no_value(comparison_sample)) return nb::none();
    nb::object result = call_kw(replaceable(self, "measure", trees::kTreeHook), nb::make_tuple(base_sample, comparison_sample), self.attr("kwargs"));
    return result.attr("value");
}

// The score feature's values at a node: for a tree of an open search that
// reads its nodes through the package's own hooks, from the frame's float64
// column (the numbers the tree's array holds as objects, which the measures
// read alike); else through the hook.
nb::object score_values(nb::handle self, nb::handle anode, bool of_x) {
    nb::object feature = self.attr("score_feature");
    SharedTreeInputs *shared = SharedTreeInputs::current();
    if (shared && own_masked_features(self)) {
        nb::object array = tree_values(self, of_x);
        nb::object columns = self.attr(of_x ? "x_columns" : "y_columns");
        nb::object mask = anode.attr(of_x ? "x_mask" : "y_mask");
        if (shared->holds(array) && py_contains(columns, feature) && zq::isinstance(mask, imp("numpy.ndarray")) &&
            nb::cast<std::string>(mask.attr("dtype").attr("kind")) == "b" && nb::cast<int>(mask.attr("ndim")) == 1 &&
            py_eq(arrays::row_count(mask), arrays::row_count(array))) {
            nb::object values = shared->float_column(array, nb::cast<Py_ssize_t>(columns.attr("index")(feature)));
            if (!values.is_none()) return getitem(values, mask);
            // categories held as objects, for psi or the Jensen-Shannon
            // distance over them: the node's rows of one object per category
            // (equal to the frame's, in the same order), which the measure
            // counts by address rather than hashing each row's own object
            HeldBinPlan plan = psi_bins_of(self);
            if (plan && plan->categories.is_valid()) {
                nb::object codes = of_x ? plan->x_bins : plan->y_bins;
                if (py_eq(arrays::row_count(codes), arrays::row_count(array)))
                    return getitem(plan->categories, getitem(codes, mask));
            }
        }
    }
    return self.attr(of_x ? "get_x_masked_feature" : "get_y_masked_feature")(anode, feature);
}

bool full_row_mask(nb::handle mask, nb::handle array) {
    return zq::isinstance(mask, imp("numpy.ndarray")) && nb::cast<std::string>(mask.attr("dtype").attr("kind")) == "b" &&
           nb::cast<int>(mask.attr("ndim")) == 1 && py_eq(arrays::row_count(mask), arrays::row_count(array));
}

// The mask over all rows of the node's rows that `flags` (over the node's
// rows) select.
nb::object widened(nb::handle node_mask, nb::handle flags) {
    nb::object rows = imp("numpy.zeros")(py_len(node_mask), nb::arg("dtype") = imp("builtins.bool"));
    rows[node_mask] = flags;
    return rows;
}

// Keeps the scores of a split's sides, given as flags over the node's rows,
// where the node's masks run over every row of the tree's frames.
void keep_node_side_scores(nb::handle self, nb::handle anode, nb::handle base_left, nb::handle comparison_left,
                           nb::handle left_score, nb::handle base_right, nb::handle comparison_right,
                           nb::handle right_score) {
    nb::object x_mask = anode.attr("x_mask"), y_mask = anode.attr("y_mask");
    if (!full_row_mask(x_mask, tree_values(self, true)) || !full_row_mask(y_mask, tree_values(self, false))) return;
    trees::keep_side_scores(self, widened(x_mask, base_left), widened(y_mask, comparison_left), left_score,
                            widened(x_mask, base_right), widened(y_mask, comparison_right), right_score);
}

// The score score_split gave the node's rows, if it holds them.
std::optional<nb::object> kept_side_score(nb::handle self, nb::handle anode) {
    nb::object kept = nb::getattr(self, "_side_scores", nb::none());
    if (!nb::isinstance<nb::list>(kept) || py_len(kept) == 0) return std::nullopt;
    nb::object x_mask = anode.attr("x_mask"), y_mask = anode.attr("y_mask");
    if (!full_row_mask(x_mask, tree_values(self, true)) || !full_row_mask(y_mask, tree_values(self, false))) return std::nullopt;
    // a child the search made holds the very flags its side was kept with
    for (nb::handle entry : kept)
        if (entry[2].is(x_mask) && entry[3].is(y_mask)) return nb::borrow(entry[4]);
    nb::object x_count = imp("numpy.count_nonzero")(x_mask), y_count = imp("numpy.count_nonzero")(y_mask);
    nb::object equal = imp("numpy.array_equal");
    for (nb::handle entry : kept)
        if (py_eq(entry[0], x_count) && py_eq(entry[1], y_count) && truthy(equal(entry[2], x_mask)) &&
            truthy(equal(entry[3], y_mask)))
            return nb::borrow(entry[4]);
    return std::nullopt;
}

nb::object calculate_score(nb::handle self, nb::handle anode) {
    if (std::optional<nb::object> known = kept_side_score(self, anode)) return *known;
    return measured(self, score_values(self, anode, true), score_values(self, anode, false));
}

// The flags over a node's rows (of x or y) of a split's left side: from the
// split column's prepared form where it answers as the values do, else by
// the split function over the node's values.
nb::object left_flags(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                      nb::handle split_value, nb::handle split_symbol, bool of_x) {
    nb::object mask = anode.attr(of_x ? "x_mask" : "y_mask");
    if (own_split_function(split_function, split_symbol) && own_masked_features(self)) {
        nb::object child = prepared_child_mask(self, mask, split_feature, nb::cast<std::string>(split_symbol),
                                               split_value, of_x);
        if (!child.is_none()) return getitem(child, mask);
    }
    nb::object values = self.attr(of_x ? "get_x_masked_feature" : "get_y_masked_feature")(anode, split_feature);
    return imp("numpy.asarray")(split_function(values, split_value), nb::arg("dtype") = imp("builtins.bool"));
}

nb::object combined(nb::handle self, nb::handle left, nb::handle right) {
    if (is_nan_or_none(left)) return nb::borrow(right);
    if (is_nan_or_none(right)) return nb::borrow(left);
    bool maximize = truthy(self.attr("maximize"));
    return nb::borrow((maximize ? py_gt(right, left) : py_gt(left, right)) ? right : left);
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object feature = self.attr("score_feature");
    nb::object base_sample = score_values(self, anode, true);
    nb::object comparison_sample = score_values(self, anode, false);
    nb::object base_left = left_flags(self, anode, split_feature, split_function, split_value, split_symbol, true);
    nb::object base_right = imp("numpy.logical_not")(base_left);
    nb::object comparison_left = left_flags(self, anode, split_feature, split_function, split_value, split_symbol, false);
    nb::object comparison_right = imp("numpy.logical_not")(comparison_left);
    long long left_count = nb::cast<long long>(imp("numpy.count_nonzero")(base_left));
    long long right_count = nb::cast<long long>(imp("numpy.count_nonzero")(base_right));
    if (left_count < 2 || right_count < 2) return nb::none();
    nb::object left_score = measured(self, getitem(base_sample, base_left), getitem(comparison_sample, comparison_left));
    nb::object right_score = measured(self, getitem(base_sample, base_right), getitem(comparison_sample, comparison_right));
    keep_node_side_scores(self, anode, base_left, comparison_left, left_score, base_right, comparison_right,
                          right_score);
    nb::object logger = self.attr("logger");
    if (truthy(logger.attr("isEnabledFor")(10))) {
        nb::str rule = nb::str("{} {} {}").format(split_feature, split_symbol, split_value);
        logger.attr("debug")(nb::str("{} = {} members not {} = {} members").format(rule, left_count, rule, right_count));
        logger.attr("debug")(nb::str("Score for feature {} where {} is {}").format(feature, rule, left_score));
        logger.attr("debug")(nb::str("Score for feature {} where not ({} is {}").format(feature, rule, right_score));
    }
    nb::object min_samples = self.attr("min_samples");
    bool left_large = !py_gt(min_samples, nb::int_(left_count));
    bool right_large = !py_gt(min_samples, nb::int_(right_count));
    if (left_large != right_large) return left_large ? left_score : right_score;
    return combined(self, left_score, right_score);
}

nb::str get_title(nb::handle self) {
    return nb::str("Feature [{}] Drift RCA Decision Tree").format(self.attr("score_feature"));
}

// ---------------------------------------------------------------- native split search

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

struct OwnFunctions {
    nb::object psi, jensen_shannon, kolmogorov_smirnov;
};
OwnFunctions &own() {
    static auto *functions = new OwnFunctions();
    return *functions;
}

bool is_exact_numeric(nb::handle array) {
    nb::object dtype = array.attr("dtype");
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    return (kind == "f" && nb::cast<int>(dtype.attr("itemsize")) == 8) || kind == "i" || kind == "u";
}

nb::object column_of(nb::handle array, nb::handle columns, nb::handle feature) {
    return values_column(array, nb::cast<Py_ssize_t>(columns.attr("index")(feature)));
}

// The score column of a frame's array as float64, or None where it holds
// anything else than numbers: a column of a frame of mixed kinds is an
// array of objects, numbers among them, and is read as the histogram
// calculator reads it; a missing value (NaN, None) is NaN.
nb::object score_numbers(nb::handle array, nb::handle columns, nb::handle feature) {
    // a column the frame holds as float64, where the array holds its numbers
    // as float64 or as Python floats: the frame's own buffer, the same numbers
    if (SharedTreeInputs *run = SharedTreeInputs::current();
        run && run->holds(array) && float64_or_objects(values_dtype(array))) {
        nb::object floats = run->float_column(array, nb::cast<Py_ssize_t>(columns.attr("index")(feature)));
        if (!floats.is_none()) return floats;
    }
    nb::object column = column_of(array, columns, feature);
    if (is_exact_numeric(column)) return imp("numpy.ascontiguousarray")(column, nb::arg("dtype") = imp("numpy.float64"));
    if (nb::cast<std::string>(column.attr("dtype").attr("kind")) != "O") return nb::none();
    nb::object inferred = kw_call(imp("pandas.api.types.infer_dtype"), {column}, {{"skipna", nb::bool_(true)}});
    std::string kind = nb::cast<std::string>(inferred);
    if (kind != "floating" && kind != "integer" && kind != "mixed-integer-float") return nb::none();
    try {
        return imp("numpy.ascontiguousarray")(column, nb::arg("dtype") = imp("numpy.float64"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError))
            throw;
        return nb::none();
    }
}

using Codes32 = nb::ndarray<int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::object bin_ids_of(nb::handle values, const std::vector<double> &edges) {
    Values buffer = nb::cast<Values>(values);
    const int64_t rows = (int64_t)buffer.shape(0);
    nb::object result = imp("numpy.empty")(rows, nb::arg("dtype") = imp("numpy.int32"));
    nb::ndarray<int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> target =
        nb::cast<nb::ndarray<int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(result);
    {
        nb::gil_scoped_release unlocked;
        kernels::bin_ids_into(buffer.data(), rows, edges, target.data());
    }
    return result;
}

// Whether a float64 column holds NaN.
bool has_missing_value(nb::handle values) { return truthy(imp("numpy.isnan")(values).attr("any")()); }

// Whether the values of a score column count as categories the same way
// wherever they are counted: numbers of one numeric dtype, text only, or
// Python integers only (the labels of a frame that holds text beside them
// reach the tree as objects).
bool plain_categories(nb::handle column) {
    std::string kind = nb::cast<std::string>(column.attr("dtype").attr("kind"));
    if (kind == "f" || kind == "i" || kind == "u") return true;
    if (kind != "O") return false;
    nb::object inferred = kw_call(imp("pandas.api.types.infer_dtype"), {column}, {{"skipna", nb::bool_(false)}});
    return py_eq(inferred, nb::str("string")) || py_eq(inferred, nb::str("integer"));
}

// The pooled categories of a score feature's x and y columns (x's rows
// first), factorised; false where either holds a missing value. Plain text
// is factorised in one native pass, which meets any missing value itself.
bool present_categories(nb::handle x_column, nb::handle y_column, Factorized &factorised) {
    nb::object pooled = imp("numpy.concatenate")(nb::make_tuple(x_column, y_column));
    factorised = arrays::text_factorized(pooled);
    if (factorised.codes.is_valid()) return true;
    nb::object isna = imp("pandas.isna");
    if (truthy(isna(x_column).attr("any")()) || truthy(isna(y_column).attr("any")())) return false;
    factorised = factorized(pooled);
    return true;
}

// Whether the column `feature` of a frame of the open search is one the
// frame holds as float64 and its array as Python floats: never plain
// categories (they infer as floating), found without making them.
bool floats_held_as_objects(nb::handle values, nb::handle columns, nb::handle feature) {
    SharedTreeInputs *run = SharedTreeInputs::current();
    if (!run || !run->holds(values) || nb::cast<std::string>(values_dtype(values).attr("kind")) != "O") return false;
    return !run->float_column(values, nb::cast<Py_ssize_t>(columns.attr("index")(feature))).is_none();
}

// The bins `bin` gives (a tuple of the x bins, the y bins and their count,
// or None for no plan) of the tree's score feature over its frames' arrays
// and `edges`: worked out once for all the trees of one search that read
// those arrays (the three measures of a feature share the edges), else for
// this tree.
nb::object shared_bins(nb::handle tree, const char *kind, nb::handle edges, const std::function<nb::object()> &bin) {
    nb::object x = tree_values(tree, true), y = tree_values(tree, false), feature = tree.attr("score_feature");
    SharedTreeInputs *run = SharedTreeInputs::current();
    if (!run || !run->holds(x) || !run->holds(y)) return bin();
    // the key names the edges and y by identity; the value holds both, so
    // neither is another object of the same address
    nb::object key = nb::make_tuple(nb::str(kind), feature, imp("builtins.id")(edges), imp("builtins.id")(y));
    nb::object kept = run->remembered(x, key, [&] { return nb::object(nb::make_tuple(edges, y, bin())); });
    if (!kept[0].is(edges) || !kept[1].is(y)) return bin();
    return kept[2];
}

// The kinds of bins shared_bins keeps.
constexpr const char *kSharedBinKinds[] = {"categories", "ordered categories", "ordered bins", "bins"};

}  // namespace

void zq::trees::forget_score_bins(nb::handle feature) {
    forget_kept_node_counts();
    SharedTreeInputs *run = SharedTreeInputs::current();
    if (!run) return;
    run->forget([&](nb::handle key) {
        if (!nb::isinstance<nb::tuple>(key) || py_len(key) != 4 || !nb::isinstance<nb::str>(key[0])) return false;
        const std::string kind = nb::cast<std::string>(key[0]);
        for (const char *own : kSharedBinKinds)
            if (kind == own) return py_eq(key[1], feature);
        return false;
    });
}

namespace {

// The plan of bins that shared_bins gave, or null.
HeldBinPlan plan_of_bins(nb::handle bins) {
    if (bins.is_none()) return nullptr;
    auto plan = std::make_shared<BinPlan>();
    plan->x_bins = bins[0];
    plan->y_bins = bins[1];
    plan->bin_count = nb::cast<int64_t>(bins[2]);
    return plan;
}

nb::object category_codes(nb::handle tree);
nb::object ordered_categories(const Factorized &factorised, Py_ssize_t x_rows);

// The plan a tree was given, with what it was made from: it serves while the
// tree's frames, edges and score feature are the same.
struct HeldCategoryPlan {
    nb::object x, y, feature;
    HeldBinPlan plan;
};
struct HeldEdgePlan {
    nb::object x, y, breakpoints, feature;
    HeldBinPlan plan;
};

// Score-feature categories of a tree measured by psi over categories: each
// row's code among the pooled categories of x and y. The measures sum a
// side's categories in the order its rows meet them, and so does the native
// search, over more than two categories (of two, a yes/no column or a binary
// target, the order cannot change a sum: two terms add alike either way, and
// a category a side lacks adds 0).
HeldBinPlan category_bins(nb::handle tree) {
    static auto *records = new PerTreeRecords<HeldCategoryPlan>();
    if (!records->can_hold(tree)) return nullptr;
    nb::object x = tree_values(tree, true), y = tree_values(tree, false), feature = tree.attr("score_feature");
    std::shared_ptr<HeldCategoryPlan> held = records->find(tree);
    if (held && held->x.is(x) && held->y.is(y) && py_eq(held->feature, feature)) return held->plan;
    nb::object bins = shared_bins(tree, "categories", nb::none(), [&] { return category_codes(tree); });
    HeldBinPlan shared = plan_of_bins(bins);
    if (!shared) return nullptr;
    auto plan = std::make_shared<BinPlan>(*shared);
    plan->first_appearance = plan->bin_count > 2;
    if (py_len(bins) > 3 && !bins[3].is_none()) plan->categories = bins[3];
    records->keep(tree, HeldCategoryPlan{x, y, feature, plan});
    return plan;
}

// The codes of category_bins: (x codes, y codes, count), or None.
nb::object category_codes(nb::handle tree) {
    nb::object x = tree_values(tree, true), y = tree_values(tree, false), feature = tree.attr("score_feature");
    nb::object x_columns = tree.attr("x_columns"), y_columns = tree.attr("y_columns");
    if (!py_contains(x_columns, feature) || !py_contains(y_columns, feature)) return nb::none();
    if (floats_held_as_objects(x, x_columns, feature) || floats_held_as_objects(y, y_columns, feature))
        return nb::none();
    nb::object x_column = column_of(x, x_columns, feature), y_column = column_of(y, y_columns, feature);
    if (!plain_categories(x_column) || !plain_categories(y_column) ||
        !py_eq(x_column.attr("dtype").attr("kind"), y_column.attr("dtype").attr("kind")))
        return nb::none();
    // psi's shares are shares of the values present: a gap goes through the hooks
    Factorized factorised;
    if (!present_categories(x_column, y_column, factorised)) return nb::none();
    nb::object codes = imp("numpy.ascontiguousarray")(factorised.codes, nb::arg("dtype") = imp("numpy.int32"));
    Py_ssize_t x_rows = py_len(x_column);
    // the Kolmogorov-Smirnov tree of the same feature orders these codes:
    // the pooled values are factorised once for both
    nb::dict options = nb::borrow<nb::dict>(tree.attr("kwargs"));
    SharedTreeInputs *run = SharedTreeInputs::current();
    if (run && run->holds(x) && run->holds(y) && (!options.contains("breakpoints") || options["breakpoints"].is_none()))
        shared_bins(tree, "ordered categories", nb::none(), [&] { return ordered_categories(factorised, x_rows); });
    // values held as objects are handed to the measure one object per
    // category (see score_values)
    nb::object categories = nb::none();
    if (nb::cast<std::string>(x_column.attr("dtype").attr("kind")) == "O") {
        Py_ssize_t count = py_len(factorised.uniques);
        categories = imp("numpy.empty")(count, nb::arg("dtype") = imp("builtins.object"));
        Py_ssize_t at = 0;
        for (nb::handle value : list_of(factorised.uniques)) categories[nb::int_(at++)] = value;
    }
    return nb::make_tuple(imp("numpy.ascontiguousarray")(getitem(codes, nb::slice(nb::none(), nb::int_(x_rows), nb::none()))),
                          imp("numpy.ascontiguousarray")(getitem(codes, nb::slice(nb::int_(x_rows), nb::none(), nb::none()))),
                          nb::int_(py_len(factorised.uniques)), categories);
}

// Score-feature bins of a tree measured by the registered psi (or the
// Jensen-Shannon distance) over fixed, finite, ascending float bin edges of
// numeric columns, with the default histogram calculator; else no plan.
HeldBinPlan binned_plan(nb::handle tree);



// A score column of at most this many distinct values is counted value by
// value for the Kolmogorov-Smirnov search (its statistics exact); one of
// more is counted over the measure's bucket edges.
constexpr Py_ssize_t kMostKsValues = 1024;

nb::object int32_codes(nb::handle codes) {
    return imp("numpy.ascontiguousarray")(codes, nb::arg("dtype") = imp("numpy.int32"));
}

// The ordered bins of the score feature of a tree measured by the
// Kolmogorov-Smirnov p-value: categories in the interpreter's ascending
// order; numbers each distinct value its own bin (few of them) or the
// measure's bucket edges (many); else no plan (missing values, values
// without one order), and the hooks measure.
nb::object ordered_bins(nb::handle tree, nb::handle breakpoints, bool categorical);

HeldBinPlan ks_plan(nb::handle tree) {
    // a record of its own, of the same fields as the edges' plan
    static auto *records = new PerTreeRecords<HeldEdgePlan>();
    if (!records->can_hold(tree)) return nullptr;
    nb::dict options = nb::borrow<nb::dict>(tree.attr("kwargs"));
    nb::object breakpoints = options.contains("breakpoints") ? nb::object(options["breakpoints"]) : nb::none();
    nb::object x = tree_values(tree, true), y = tree_values(tree, false), feature = tree.attr("score_feature");
    std::shared_ptr<HeldEdgePlan> held = records->find(tree);
    if (held && held->x.is(x) && held->y.is(y) && held->breakpoints.is(breakpoints) && py_eq(held->feature, feature))
        return held->plan;
    bool categorical = options.contains("is_categorical") && truthy(options["is_categorical"]);
    nb::object bins = shared_bins(tree, categorical ? "ordered categories" : "ordered bins", breakpoints,
                                  [&] { return ordered_bins(tree, breakpoints, categorical); });
    HeldBinPlan shared = plan_of_bins(bins);
    if (!shared) return nullptr;
    auto plan = std::make_shared<BinPlan>(*shared);
    plan->kolmogorov_smirnov = true;
    plan->exact_values = py_len(bins) > 3 && truthy(bins[3]);
    records->keep(tree, HeldEdgePlan{x, y, breakpoints, feature, plan});
    return plan;
}

// The ordered bins of ks_plan for categories, from their factorised pooled
// values (x's rows first): each code's rank in the interpreter's ascending
// order of the values; None where the values have no one order (the hooks
// name them) or there are none.
nb::object ordered_categories(const Factorized &factorised, Py_ssize_t x_rows) {
    nb::object values = list_of(factorised.uniques);
    nb::object order;
    try {
        order = imp("builtins.sorted")(imp("builtins.range")(py_len(values)), nb::arg("key") = values.attr("__getitem__"));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return nb::none();
    }
    if (py_len(values) == 0) return nb::none();
    nb::object rank_of = imp("numpy.empty")(py_len(values), nb::arg("dtype") = imp("numpy.int32"));
    Py_ssize_t rank = 0;
    for (nb::handle original : order) rank_of[original] = rank++;
    nb::object codes = int32_codes(getitem(rank_of, factorised.codes));
    return nb::make_tuple(int32_codes(getitem(codes, nb::slice(nb::none(), nb::int_(x_rows), nb::none()))),
                          int32_codes(getitem(codes, nb::slice(nb::int_(x_rows), nb::none(), nb::none()))),
                          nb::int_(py_len(values)), nb::bool_(true));
}

// The bins of ks_plan: (x bins, y bins, count), or None.
nb::object ordered_bins(nb::handle tree, nb::handle breakpoints, bool categorical) {
    nb::object x = tree_values(tree, true), y = tree_values(tree, false), feature = tree.attr("score_feature");
    nb::object x_columns = tree.attr("x_columns"), y_columns = tree.attr("y_columns");
    if (!py_contains(x_columns, feature) || !py_contains(y_columns, feature)) return nb::none();
    nb::object concatenate = imp("numpy.concatenate");
    Py_ssize_t x_rows = nb::cast<Py_ssize_t>(arrays::row_count(x));
    nb::object codes;
    int64_t bins = 0;
    bool exact = true;  // a bin per value, not the measure's buckets
    if (categorical) {
        if (floats_held_as_objects(x, x_columns, feature) || floats_held_as_objects(y, y_columns, feature))
            return nb::none();
        nb::object x_column = column_of(x, x_columns, feature), y_column = column_of(y, y_columns, feature);
        if (!plain_categories(x_column) || !plain_categories(y_column) ||
            !py_eq(x_column.attr("dtype").attr("kind"), y_column.attr("dtype").attr("kind")))
            return nb::none();
        Factorized factorised;
        if (!present_categories(x_column, y_column, factorised)) return nb::none();
        return ordered_categories(factorised, x_rows);
    } else {
        nb::object x_values = score_numbers(x, x_columns, feature), y_values = score_numbers(y, y_columns, feature);
        if (x_values.is_none() || y_values.is_none()) return nb::none();
        if (has_missing_value(x_values) || has_missing_value(y_values)) return nb::none();
        // few distinct values are ranked natively over the cores
        Values x_buffer, y_buffer;
        bool many = false;  // more than kMostKsValues distinct values, as counted natively
        if (nb::try_cast(x_values, x_buffer) && nb::try_cast(y_values, y_buffer)) {
            auto empty_codes = [](size_t rows) { return imp("numpy.empty")(rows, nb::arg("dtype") = imp("numpy.int32")); };
            nb::object x_codes = empty_codes(x_buffer.shape(0)), y_codes = empty_codes(y_buffer.shape(0));
            int32_t *x_data = nb::cast<Codes32>(x_codes).data(), *y_data = nb::cast<Codes32>(y_codes).data();
            int64_t count = 0;
            bool few;
            {
                nb::gil_scoped_release unlocked;
                few = kernels::distinct_value_ranks(x_buffer.data(), (int64_t)x_buffer.shape(0), y_buffer.data(),
                                                    (int64_t)y_buffer.shape(0), kMostKsValues, x_data, y_data, count);
            }
            if (few) {
                if (count == 0) return nb::none();
                return nb::make_tuple(x_codes, y_codes, nb::int_(count), nb::bool_(true));
            }
            many = true;
        }
        nb::object pooled = concatenate(nb::make_tuple(x_values, y_values));
        // the pooled values sorted only where their number of distinct
        // values is not known (at 10^6 rows the sort took a tenth of the tree)
        nb::object distinct = many ? nb::object() : imp("numpy.unique")(pooled);
        if (!many && py_len(distinct) <= kMostKsValues) {
            codes = imp("numpy.searchsorted")(distinct, pooled);
            bins = (int64_t)py_len(distinct);
        } else {
            if (breakpoints.is_none()) return nb::none();
            nb::object edges_array = imp("numpy.asarray")(breakpoints, nb::arg("dtype") = imp("numpy.float64"));
            if (nb::cast<int>(edges_array.attr("ndim")) != 1) return nb::none();
            std::vector<double> edges;
            for (nb::handle edge : edges_array) edges.push_back(nb::cast<double>(nb::float_(edge)));
            if (edges.size() < 2) return nb::none();
            for (size_t i = 0; i < edges.size(); ++i)
                if (!std::isfinite(edges[i]) || (i > 0 && edges[i - 1] >= edges[i])) return nb::none();
            // values beyond the edges count in the outer bins: the order is kept
            nb::object clipped = imp("numpy.clip")(pooled, edges.front(), edges.back());
            codes = bin_ids_of(imp("numpy.ascontiguousarray")(clipped), edges);
            bins = (int64_t)(edges.size() - 1);
            exact = false;
        }
    }
    if (bins == 0) return nb::none();
    codes = int32_codes(codes);
    return nb::make_tuple(int32_codes(getitem(codes, nb::slice(nb::none(), nb::int_(x_rows), nb::none()))),
                          int32_codes(getitem(codes, nb::slice(nb::int_(x_rows), nb::none(), nb::none()))),
                          nb::int_(bins), nb::bool_(exact));
}

// The plan of a tree measured by psi or by the Jensen-Shannon distance over
// the same bins, or by the Kolmogorov-Smirnov p-value (see ks_plan).
// Whether the native relative entropy equals SciPy's rel_entr here, bit for
// bit (its arithmetic is its own and may change between releases): probed
// once per process over ratios near and far from 1, and across the bounds
// where the arithmetic changes. Where it does not, the native Jensen-Shannon
// figures are confirmed through the hooks near the best.
bool relative_entropy_is_scipys() {
    static const bool same = [] {
        std::vector<double> xs, ys;
        for (int i = 1; i <= 64; ++i) {
            const double x = i / 65.0;
            for (double ratio : {0.01, 0.3, 0.4999, 0.5, 0.5001, 0.77, 0.999, 1.0, 1.001, 1.3, 1.9999, 2.0, 2.0001, 7.0})
                xs.push_back(x), ys.push_back(x / ratio + i * 1e-7);
        }
        xs.push_back(0.0), ys.push_back(0.5);
        nb::object x_array = imp("numpy.array")(nb::cast(xs)), y_array = imp("numpy.array")(nb::cast(ys));
        nb::object expected = imp("numpy.ascontiguousarray")(imp("scipy.special.rel_entr")(x_array, y_array),
                                                            nb::arg("dtype") = imp("numpy.float64"));
        auto values = nb::cast<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(expected);
        if (values.shape(0) != xs.size()) return false;
        for (size_t i = 0; i < xs.size(); ++i)
            if (!(kernels::scipy_relative_entropy(xs[i], ys[i]) == values.data()[i])) return false;
        return true;
    }();
    return same;
}

HeldBinPlan psi_bins(nb::handle tree) {
    nb::object measure = tree.attr("measure");
    if (measure.is(own().kolmogorov_smirnov)) return ks_plan(tree);
    bool jensen_shannon = measure.is(own().jensen_shannon);
    if (!jensen_shannon && !measure.is(own().psi)) return nullptr;
    HeldBinPlan plan = binned_plan(tree);
    if (!plan || !jensen_shannon) return plan;
    // the native distance takes SciPy's steps (over categories, in the order
    // of first appearance), where its relative entropy is SciPy's
    auto distance = std::make_shared<BinPlan>(*plan);
    distance->jensen_shannon = true;
    distance->confirm = plan->confirm || !relative_entropy_is_scipys();
    return distance;
}

nb::object edge_bins(nb::handle tree, nb::handle breakpoints);

HeldBinPlan binned_plan(nb::handle tree) {
    nb::dict options = nb::borrow<nb::dict>(tree.attr("kwargs"));
    nb::object default_calculator = calculation::default_histogram_handler.get();
    if (!calculation::get_histogram_calculator(imp("numpy.ndarray")).is(default_calculator)) return nullptr;
    if (options.contains("is_categorical") && truthy(options["is_categorical"])) return category_bins(tree);
    if (!options.contains("breakpoints") || options["breakpoints"].is_none()) return nullptr;
    nb::object x = tree_values(tree, true), y = tree_values(tree, false);
    nb::object breakpoints = options["breakpoints"];
    static auto *records = new PerTreeRecords<HeldEdgePlan>();
    if (!records->can_hold(tree)) return nullptr;
    nb::object feature = tree.attr("score_feature");
    // the plan made for these frames, edges and feature, read at every node
    std::shared_ptr<HeldEdgePlan> held = records->find(tree);
    if (held && held->x.is(x) && held->y.is(y) && held->breakpoints.is(breakpoints) && py_eq(held->feature, feature))
        return held->plan;
    HeldBinPlan plan = plan_of_bins(shared_bins(tree, "bins", breakpoints, [&] { return edge_bins(tree, breakpoints); }));
    if (!plan) return nullptr;
    records->keep(tree, HeldEdgePlan{x, y, breakpoints, feature, plan});
    return plan;
}

// The bins of binned_plan: (x bins, y bins, count), or None.
nb::object edge_bins(nb::handle tree, nb::handle breakpoints) {
    nb::object x = tree_values(tree, true), y = tree_values(tree, false), feature = tree.attr("score_feature");
    nb::object edges_array = imp("numpy.asarray")(breakpoints);
    if (nb::cast<std::string>(edges_array.attr("dtype").attr("kind")) != "f" ||
        nb::cast<int>(edges_array.attr("dtype").attr("itemsize")) != 8 || nb::cast<int>(edges_array.attr("ndim")) != 1)
        return nb::none();
    std::vector<double> edges;
    for (nb::handle edge : edges_array) edges.push_back(nb::cast<double>(nb::float_(edge)));
    if (edges.size() < 2) return nb::none();
    for (size_t i = 0; i < edges.size(); ++i)
        if (!std::isfinite(edges[i]) || (i > 0 && edges[i - 1] > edges[i])) return nb::none();
    nb::object x_columns = tree.attr("x_columns"), y_columns = tree.attr("y_columns");
    if (!py_contains(x_columns, feature) || !py_contains(y_columns, feature)) return nb::none();
    nb::object x_values = score_numbers(x, x_columns, feature), y_values = score_numbers(y, y_columns, feature);
    if (x_values.is_none() || y_values.is_none()) return nb::none();
    // psi's shares are shares of the values present: a score feature with a
    // missing value is measured through the hooks
    if (has_missing_value(x_values) || has_missing_value(y_values)) return nb::none();
    return nb::make_tuple(bin_ids_of(x_values, edges), bin_ids_of(y_values, edges), nb::int_(edges.size() - 1));
}

void def_drift_tree(nb::module_ &m) {
    ClassNs ns(m, "ZorqDriftDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().at("x", "pd.DataFrame").at("y", "pd.DataFrame").at("score_feature", "str")
                  .at("measure", "Callable[[List[float], List[float]], DriftMeasure]", m.attr("psi"))
                  .at("continuous", "Optional[List[str]]", nb::none()).at("categorical", "Optional[List[str]]", nb::none())
                  .at("maximize", "bool", nb::bool_(true)).at("threshold", "float", nb::float_(0.5))
                  .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1))
                  .at("find_most_granular", "bool", nb::bool_(false))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none()).stars("kwargs"),
              &drift_init);
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &is_split_feature);
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode"), &calculate_score, "Returns a score for this node.");
    ns.method("score_split",
              Sig().self().at("anode", "TreeNode").at("split_feature", "str")
                  .at("split_function", "Callable[[np.ndarray, Any], List[bool]]").at("split_value", "Any")
                  .at("split_symbol", "str"),
              &score_split);
    ns.method("get_title", Sig().self().returns("str"), &get_title);
    nb::object base = trees::zorq_base_decision_tree_class.get();
    trees::pandas_drift_tree_class.define(m, ns.make_abc(nb::make_tuple(base)));
    own_split_hooks().drift_is_split_feature = ns.get("is_split_feature");
    own().psi = m.attr("psi");
    own().jensen_shannon = m.attr("jensen_shannon");
    own().kolmogorov_smirnov = m.attr("kolmogorov_smirnov");
    register_psi_scoring(ns.get("score_split"), &psi_bins);
}

}  // namespace

ZQ_MODULE(init_core_algorithms_drift_decision_tree, "zorq_quorvel.core.algorithms.drift_decision_tree") {
    from_import(m, "zorq_quorvel.core.measures", {"psi", "jensen_shannon", "kolmogorov_smirnov", "DriftMeasure"});
    def_drift_tree(m);
}
