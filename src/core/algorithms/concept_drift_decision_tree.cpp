// Module zorq_quorvel.core.algorithms.concept_drift_decision_tree: the segment
// tree whose node score is the drift of the target's distribution given one
// feature between the node's base rows and its comparison rows.
//
// Rows whose score feature or target is missing take part in no table; the
// cut points of a continuous column come from its non-missing pooled values;
// the two sides of a comparison list the same classes (a class counted on
// one side only stands with count 0 on the other); a side without base or
// comparison rows has no score.
#include "core/algorithms/concept_drift_decision_tree.h"
#include "core/algorithms/abstract_decision_tree.h"
#include "core/algorithms/base_tree_support.h"
#include "core/algorithms/concept_drift_search_support.h"
#include "core/algorithms/split_search_support.h"
#include "core/algorithms/split_scorings_support.h"
#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/tree_hooks_support.h"
#include "core/algorithms/weak_memos_support.h"
#include "kernels/concept_drift_bins.h"
#include "kernels/concept_drift_split.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>
#include "host/arrays.h"
#include "host/made_once.h"

#include <nanobind/ndarray.h>

using namespace zq;
using namespace zq::trees;

namespace {

// The column `name` of the tree's x (or y) as its array holds it.
nb::object whole_column(nb::handle tree, bool of_x, nb::handle name) {
    nb::object position = tree.attr(of_x ? "x_columns" : "y_columns").attr("index")(name);
    return values_column(tree_values(tree, of_x), nb::cast<Py_ssize_t>(position));
}

// ---------------------------------------------------------------- construction

void concept_init(nb::handle self, nb::handle x, nb::handle y, nb::handle score_feature, nb::handle target_feature,
                  nb::handle measure, nb::handle continuous, nb::handle categorical, nb::handle maximize,
                  nb::handle threshold, nb::handle min_samples, nb::handle max_depth, nb::handle find_most_granular,
                  nb::handle split_on_features, nb::handle number_of_bins, nb::dict kwargs) {
    init_base_tree(self, x, y, continuous, categorical, threshold, min_samples, max_depth, maximize, find_most_granular,
                   split_on_features, kwargs);
    self.attr("target_feature") = target_feature;
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("number_of_bins") = number_of_bins;
    self.attr("disjoint_mask") = true;
    keep_concept_frames(self, x, y);
}

// `_feature_values_all` and `_target_values_all`: the pooled values (base
// rows, then comparison rows) of the score feature and of the target, made
// on first read and kept in the instance's entries (the trees that search
// natively never read the score feature's; the trees of a run pool the
// target of its frames once).
const char *pooled_entry(bool of_target) { return of_target ? "_target_values_all" : "_feature_values_all"; }

nb::object pooled_values(nb::handle self, bool of_target) {
    nb::dict entries = nb::borrow<nb::dict>(self.attr("__dict__"));
    const char *attribute = pooled_entry(of_target);
    if (entries.contains(attribute)) return entries[attribute];
    nb::object name = self.attr(of_target ? "target_feature" : "score_feature");
    auto pooled = [&] {
        return imp("numpy.concatenate")(nb::make_tuple(whole_column(self, true, name), whole_column(self, false, name)));
    };
    nb::object x_values = tree_values(self, true), y_values = tree_values(self, false);
    SharedTreeInputs *run = SharedTreeInputs::current();
    const bool of_the_run = of_target && run && run->holds(x_values) && run->holds(y_values);
    nb::object values =
        of_the_run ? run->remembered(x_values, nb::make_tuple(nb::str("pooled"), nb::int_((intptr_t)y_values.ptr()), name), pooled)
                   : pooled();
    entries[attribute] = values;
    return values;
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!trees::zorq_is_split_feature(self, acolumn)) return false;
    return !py_eq(acolumn, self.attr("score_feature")) && !py_eq(acolumn, self.attr("target_feature"));
}

// ---------------------------------------------------------------- classes and tables

nb::object present(nb::handle values) {
    nb::object missing = imp("pandas.isna")(values);
    return getitem(values, imp("numpy.logical_not")(missing));
}

// The cut points of a continuous column's pooled numbers: their quantiles at
// k / number_of_bins, the missing ones left out (None without a number).
nb::object cut_points(nb::handle self, nb::handle numbers) {
    long long bins = nb::cast<long long>(self.attr("number_of_bins"));
    nb::list fractions;
    for (long long k = 0; k < bins; ++k) fractions.append((double)k / (double)bins);
    nb::object pooled = present(numbers);
    return py_len(pooled) > 0 ? arrays::quantiles_of(pooled, fractions) : nb::none();
}

// The pooled classes kept for the pooled values they were worked out from.
struct PooledClasses {
    nb::object values, classes;
};

// Per tree, the pooled classes of a pooled column, worked out once: the
// distinct present values in order of first appearance (categorical) or the
// cut points of the present values (continuous).
nb::object pooled_classes(nb::handle self, nb::handle all_values, bool categorical) {
    static nb::object *tables = nullptr;
    made_once(tables, [] { return imp("weakref.WeakKeyDictionary")(); });
    nb::object per_tree = nb::none();
    bool cacheable = PyObject_Hash(self.ptr()) != -1;
    if (!cacheable) PyErr_Clear();
    nb::object key = nb::make_tuple(nb::int_((Py_ssize_t)all_values.ptr()), categorical, self.attr("number_of_bins"));
    if (cacheable) {
        per_tree = tables->attr("get")(self, nb::none());
        if (per_tree.is_none()) {
            per_tree = nb::dict();
            (*tables)[self] = per_tree;
        }
        nb::dict held = nb::borrow<nb::dict>(per_tree);
        if (held.contains(key)) {
            std::shared_ptr<PooledClasses> kept = capsule_record<PooledClasses>(held[key]);
            if (kept && kept->values.is(all_values)) return kept->classes;
        }
    }
    nb::object classes;
    if (categorical) {
        classes = list_of(imp("builtins.dict").attr("fromkeys")(list_of(present(imp("numpy.asarray")(all_values)))));
    } else {
        classes = cut_points(self, imp("numpy.asarray")(all_values, nb::arg("dtype") = imp("numpy.float64")));
    }
    if (cacheable) per_tree[key] = record_capsule(std::make_shared<PooledClasses>(PooledClasses{nb::borrow(all_values), classes}));
    return classes;
}

nb::tuple get_counter_values(nb::handle self, nb::handle values, nb::handle all_values, nb::handle is_categorical) {
    nb::object counter_class = imp("collections.Counter");
    if (truthy(is_categorical)) {
        nb::object counter = counter_class(list_of(values));
        for (nb::handle key : pooled_classes(self, all_values, true))
            if (!py_contains(counter, key)) counter[key] = 0;
        return nb::make_tuple(counter, values);
    }
    nb::object cut_points = pooled_classes(self, all_values, false);
    nb::list classes;
    if (!cut_points.is_none()) {
        classes = list_of(imp("numpy.digitize")(imp("numpy.asarray")(values, nb::arg("dtype") = imp("numpy.float64")), cut_points)
                              .attr("tolist")());
    } else {
        for (Py_ssize_t i = 0; i < py_len(values); ++i) classes.append(0);
    }
    return nb::make_tuple(counter_class(classes), classes);
}

// Positions of `values` among `classes`; a value that is not a class is the
// interpreter's error for a value missing from a list.
nb::object class_positions(nb::handle classes, nb::handle values) {
    // integer classes (the bins of a number, integer labels) are found by
    // NumPy's binary search over the sorted classes, without a pandas index
    // of Python objects per call
    nb::object class_array = imp("numpy.asarray")(classes);
    nb::object value_array = imp("numpy.asarray")(values);
    auto kind_of = [](nb::handle array) { return nb::cast<std::string>(array.attr("dtype").attr("kind")); };
    if (py_len(classes) > 0 && kind_of(class_array) == "i" && kind_of(value_array) == "i" &&
        nb::cast<int>(value_array.attr("ndim")) == 1) {
        nb::object positions = imp("numpy.searchsorted")(class_array, value_array);
        nb::object inside = imp("numpy.minimum")(positions, py_len(classes) - 1);
        nb::object found = imp("numpy.equal")(getitem(class_array, inside), value_array);
        if (truthy(found.attr("all")())) return positions;
    }
    nb::object index = imp("pandas.Index")(classes, nb::arg("dtype") = imp("builtins.object"));
    nb::object positions = index.attr("get_indexer")(list_of(values));
    nb::object missing = imp("numpy.flatnonzero")(imp("numpy.less")(positions, 0));
    if (py_len(missing) > 0) {
        nb::object first = getitem(list_of(values), missing[0]);
        raise_value_error(str(nb::repr(first)) + " is not in list");
    }
    return positions;
}

nb::object calculate_conditionals(nb::handle target_counter, nb::handle feature_counter, nb::handle target_values,
                                  nb::handle feature_values) {
    nb::object sorted = imp("builtins.sorted");
    nb::list target_classes = list_of(sorted(target_counter));
    nb::list feature_classes = list_of(sorted(feature_counter));
    Py_ssize_t target_count = py_len(target_classes), feature_count = py_len(feature_classes);
    double feature_rows = (double)py_len(feature_values);
    nb::list feature_share;
    for (nb::handle feature_class : feature_classes)
        feature_share.append(nb::cast<double>(nb::float_(feature_counter[feature_class])) / feature_rows);
    Py_ssize_t rows = py_len(target_values);
    nb::object counts = imp("numpy.zeros")(target_count * feature_count, nb::arg("dtype") = imp("numpy.float64"));
    if (rows > 0 && target_count > 0 && feature_count > 0) {
        // one cell per (target class, feature class) pair, counted in one pass
        nb::object target_positions = class_positions(target_classes, target_values);
        nb::object feature_positions = class_positions(feature_classes, feature_values);
        nb::object cells = imp("numpy.add")(imp("numpy.multiply")(target_positions, feature_count), feature_positions);
        counts = imp("numpy.bincount")(cells, nb::arg("minlength") = target_count * feature_count).attr("astype")(imp("numpy.float64"));
    }
    nb::object table = counts.attr("reshape")(nb::make_tuple(target_count, feature_count));
    nb::object errstate = kw_call(imp("numpy.errstate"), {}, {{"divide", nb::str("ignore")}, {"invalid", nb::str("ignore")}});
    return with_block(errstate, [&](nb::handle) {
        nb::object shares = imp("numpy.true_divide")(table, (double)rows);
        return imp("numpy.true_divide")(shares, imp("numpy.asarray")(feature_share, nb::arg("dtype") = imp("numpy.float64")));
    });
}

// Classes counted on one side only are counted with 0 on the other.
void align_counters(nb::handle first, nb::handle second) {
    for (nb::handle key : list_of(first))
        if (!py_contains(second, key)) second[key] = 0;
    for (nb::handle key : list_of(second))
        if (!py_contains(first, key)) first[key] = 0;
}

// The rows of one side whose score feature and target are both present.
std::pair<nb::object, nb::object> complete_rows(nb::handle features, nb::handle targets) {
    nb::object isna = imp("pandas.isna");
    nb::object keep = imp("numpy.logical_not")(imp("numpy.logical_or")(isna(features), isna(targets)));
    return {getitem(features, keep), getitem(targets, keep)};
}

std::optional<nb::object> score_from_plan(nb::handle self, nb::handle anode, nb::handle masked_segments);

nb::object score_masked_segment(nb::handle self, nb::handle anode, nb::handle masked_segments) {
    // with the tree's class plan the tables are counted natively from the
    // rows' cells; the measure is still the tree's own, on the same figures
    std::optional<nb::object> planned = score_from_plan(self, anode, masked_segments);
    if (planned) return *planned;
    nb::object score_feature = self.attr("score_feature"), target_feature = self.attr("target_feature");
    nb::object base_features = replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, score_feature);
    nb::object base_targets = replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, target_feature);
    nb::object comparison_features = replaceable(self, "get_y_masked_feature", trees::kTreeHook)(anode, score_feature);
    nb::object comparison_targets = replaceable(self, "get_y_masked_feature", trees::kTreeHook)(anode, target_feature);
    if (!masked_segments.is_none()) {
        auto [base_rows, comparison_rows] = record_fields<2>(masked_segments, "masked_segments",
                                                             "None or a pair (base rows, comparison rows)");
        nb::object as_flags = imp("numpy.asarray");
        nb::object base_mask = as_flags(base_rows, nb::arg("dtype") = imp("builtins.bool"));
        nb::object comparison_mask = as_flags(comparison_rows, nb::arg("dtype") = imp("builtins.bool"));
        base_features = getitem(base_features, base_mask);
        base_targets = getitem(base_targets, base_mask);
        comparison_features = getitem(comparison_features, comparison_mask);
        comparison_targets = getitem(comparison_targets, comparison_mask);
    }
    auto [base_feature_rows, base_target_rows] = complete_rows(base_features, base_targets);
    auto [comparison_feature_rows, comparison_target_rows] = complete_rows(comparison_features, comparison_targets);
    if (py_len(base_feature_rows) == 0 || py_len(comparison_feature_rows) == 0) return nb::none();
    nb::object target_categorical = replaceable(self, "is_categorical", trees::kTreeHook)(target_feature);
    nb::object targets_all = self.attr("_target_values_all"), features_all = self.attr("_feature_values_all");
    nb::object counter = self.attr("get_counter_values");
    // get_counter_values gives (counter of each class, the classes)
    auto [base_target_counter, base_target_classes] =
        unpack_to<2>(counter(base_target_rows, targets_all, target_categorical));
    auto [comparison_target_counter, comparison_target_classes] =
        unpack_to<2>(counter(comparison_target_rows, targets_all, target_categorical));
    nb::object feature_categorical = replaceable(self, "is_categorical", trees::kTreeHook)(score_feature);
    auto [base_feature_counter, base_feature_classes] =
        unpack_to<2>(counter(base_feature_rows, features_all, feature_categorical));
    auto [comparison_feature_counter, comparison_feature_classes] =
        unpack_to<2>(counter(comparison_feature_rows, features_all, feature_categorical));
    align_counters(base_target_counter, comparison_target_counter);
    align_counters(base_feature_counter, comparison_feature_counter);
    nb::object conditionals = self.attr("calculate_conditionals");
    nb::object base_table =
        conditionals(base_target_counter, base_feature_counter, base_target_classes, base_feature_classes);
    nb::object comparison_table = conditionals(comparison_target_counter, comparison_feature_counter,
                                               comparison_target_classes, comparison_feature_classes);
    nb::object logger = self.attr("logger");
    if (truthy(logger.attr("isEnabledFor")(10))) {
        logger.attr("debug")(nb::str(base_table));
        logger.attr("debug")(nb::str(comparison_table));
    }
    Py_ssize_t classes = nb::cast<Py_ssize_t>(arrays::column_count(base_table));
    nb::object max_distance = nb::float_(0.0);
    nb::object any_nan = [&]() { return imp("numpy.isnan"); }();
    auto column_of = [&](nb::handle table, Py_ssize_t i) {
        return getitem(table, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i));
    };
    auto has_nan = [&](nb::handle column) { return truthy(any_nan(column).attr("any")()); };
    nb::object measure = self.attr("measure");
    for (Py_ssize_t i = 0; i < classes; ++i) {
        nb::object base_column, comparison_column;
        try {
            base_column = column_of(base_table, i);
            comparison_column = column_of(comparison_table, i);
            if (has_nan(base_column) || has_nan(comparison_column)) continue;
            // SciPy's Jensen-Shannon distance of two distributions that agree to
            // rounding takes the root of a divergence a hair below zero: NaN
            // and NumPy's warning. A NaN distance is skipped, as a class whose
            // distribution holds NaN is.
            nb::object errstate = kw_call(imp("numpy.errstate"), {}, {{"invalid", nb::str("ignore")}});
            nb::object distance = with_block(errstate, [&](nb::handle) -> nb::object {
                nb::object measured =
                    measure(list_of(base_column.attr("tolist")()), list_of(comparison_column.attr("tolist")()));
                return measured.attr("value");
            });
            if (is_nan_or_none(distance)) continue;
            if (i == 0) {
                max_distance = distance;
            } else if (!py_gt(max_distance, distance)) {
                max_distance = distance;
            }
        } catch (nb::python_error &) {
            if (i != 0) throw;
            logger.attr("debug")(nb::str("base cp shape = ") + nb::str(base_table.attr("shape")));
            logger.attr("debug")(nb::str("comp cp shape = ") + nb::str(comparison_table.attr("shape")));
            logger.attr("debug")(nb::str(base_table));
            logger.attr("debug")(nb::str(comparison_table));
            throw;
        }
    }
    return max_distance;
}

// ---------------------------------------------------------------- node and split scores

nb::object calculate_score(nb::handle self, nb::handle anode) {
    return replaceable(self, "_score_masked_segment", kTreeHook)(anode);
}

nb::object combined(nb::handle self, nb::handle left, nb::handle right) {
    if (is_nan_or_none(left)) return nb::borrow(right);
    if (is_nan_or_none(right)) return nb::borrow(left);
    bool maximize = truthy(self.attr("maximize"));
    return nb::borrow((maximize ? py_gt(right, left) : py_gt(left, right)) ? right : left);
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object as_flags = imp("numpy.asarray");
    nb::object base_left = as_flags(split_function(replaceable(self, "get_x_masked_feature", trees::kTreeHook)(anode, split_feature), split_value),
                                    nb::arg("dtype") = imp("builtins.bool"));
    nb::object base_right = imp("numpy.logical_not")(base_left);
    nb::object comparison_left = as_flags(
        split_function(replaceable(self, "get_y_masked_feature", trees::kTreeHook)(anode, split_feature), split_value), nb::arg("dtype") = imp("builtins.bool"));
    nb::object comparison_right = imp("numpy.logical_not")(comparison_left);
    long long left_count = nb::cast<long long>(imp("numpy.count_nonzero")(base_left));
    long long right_count = nb::cast<long long>(imp("numpy.count_nonzero")(base_right));
    nb::object score = replaceable(self, "_score_masked_segment", kTreeHook);
    nb::object left_score = score(anode, nb::make_tuple(base_left, comparison_left));
    nb::object right_score = score(anode, nb::make_tuple(base_right, comparison_right));
    nb::object logger = self.attr("logger");
    if (truthy(logger.attr("isEnabledFor")(10))) {
        nb::object feature = self.attr("score_feature");
        nb::str rule = nb::str("{} {} {}").format(split_feature, split_symbol, split_value);
        logger.attr("debug")(nb::str("{} = {}  members, not {} = {} members").format(rule, left_count, rule, right_count));
        logger.attr("debug")(nb::str("Score for feature {} where {} is {}").format(feature, rule, left_score));
        logger.attr("debug")(nb::str("Score for feature {} where not ({} is {}").format(feature, rule, right_score));
    }
    nb::object min_samples = self.attr("min_samples");
    bool left_large = !py_gt(min_samples, nb::int_(left_count));
    bool right_large = !py_gt(min_samples, nb::int_(right_count));
    if (left_large != right_large) return left_large ? left_score : right_score;
    return combined(self, left_score, right_score);
}

bool stop_split(nb::handle self, nb::handle anode) {
    if (trees::zorq_stop_split(self, anode)) return true;
    return py_eq(anode.attr("score"), nb::float_(0.0));
}

nb::str get_title(nb::handle self) {
    return nb::str("Concept Drift for feature {} RCA Decision Tree").format(self.attr("score_feature"));
}

// ---------------------------------------------------------------- native split search

// The package's own functions, to tell whether a tree still scores with them.
struct OwnFunctions {
    nb::object kl_divergence, jensen_shannon_distance, earth_mover_distance;
    nb::object score_masked_segment, get_counter_values, calculate_conditionals;
    nb::object get_x_masked_feature, get_y_masked_feature;
    // the hooks the binned split search stands in for
    nb::object score_split, is_split_feature, score_split_categorical, score_split_continuous, better_split_score,
        is_categorical, is_continuous;
    // the base's create_split_node, which the tree's own hands its children's rows
    nb::object create_split_node;
};
OwnFunctions &own() {
    static auto *functions = new OwnFunctions();
    return *functions;
}

bool keeps_own(nb::handle tree, const char *name, nb::handle function) {
    return nb::getattr(tree.type(), name, nb::none()).is(function);
}

// The largest class table the native search builds per candidate and side.
constexpr Py_ssize_t kMostCells = 10000;

// The class of each row of one column of x or y as a position among the
// sorted classes, -1 for a missing value; None when the classes do not sort.
// `numbers`: the column's values as float64 numbers, where the frame gives them.
// The bin of each number among ascending cut points as numpy.digitize
// gives it (the cut points at or below it), -1 for NaN; nothing when the cut
// points are not ascending numbers.
std::optional<nb::object> number_codes(nb::handle numbers, nb::handle classes) {
    using Numbers = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    nb::object cuts = imp("numpy.ascontiguousarray")(classes, nb::arg("dtype") = imp("numpy.float64"));
    nb::object values = imp("numpy.ascontiguousarray")(numbers, nb::arg("dtype") = imp("numpy.float64"));
    if (nb::cast<int>(cuts.attr("ndim")) != 1 || nb::cast<int>(values.attr("ndim")) != 1) return std::nullopt;
    Numbers cut_view = nb::cast<Numbers>(cuts), value_view = nb::cast<Numbers>(values);
    const double *first = cut_view.data(), *last = first + cut_view.shape(0);
    for (const double *cut = first; cut != last; ++cut)
        if (std::isnan(*cut) || (cut != first && cut[-1] > *cut)) return std::nullopt;
    nb::object codes = imp("numpy.empty")(value_view.shape(0), nb::arg("dtype") = imp("numpy.int64"));
    auto out = nb::cast<nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(codes);
    const double *read = value_view.data();
    int64_t *written = out.data();
    const size_t rows = value_view.shape(0);
    nb::gil_scoped_release unlocked;
    kernels::concept_row_pieces(rows, [&](size_t from, size_t to) {
        for (size_t row = from; row < to; ++row)
            written[row] = std::isnan(read[row]) ? -1 : (int64_t)(std::upper_bound(first, last, read[row]) - first);
    });
    return codes;
}

nb::object class_codes(nb::handle tree, bool of_x, nb::handle name, nb::handle classes, bool categorical,
                       const std::optional<nb::object> &numbers) {
    if (!categorical && numbers) {
        if (std::optional<nb::object> codes = number_codes(*numbers, classes)) return *codes;
        nb::object codes = imp("numpy.where")(imp("numpy.isnan")(*numbers), -1, imp("numpy.digitize")(*numbers, classes));
        return imp("numpy.ascontiguousarray")(codes, nb::arg("dtype") = imp("numpy.int64"));
    }
    nb::object values = whole_column(tree, of_x, name);
    nb::object missing = imp("pandas.isna")(values);
    nb::object codes;
    if (categorical) {
        nb::object index = imp("pandas.Index")(classes, nb::arg("dtype") = imp("builtins.object"));
        codes = index.attr("get_indexer")(imp("pandas.Series")(values, nb::arg("dtype") = imp("builtins.object")));
    } else {
        codes = imp("numpy.digitize")(imp("numpy.asarray")(values, nb::arg("dtype") = imp("numpy.float64")), classes);
    }
    codes = imp("numpy.where")(missing, -1, codes);
    return imp("numpy.ascontiguousarray")(codes, nb::arg("dtype") = imp("numpy.int64"));
}

// The cell of each row in the (target class, feature class) table, -1 for a
// row whose target or score feature is missing.
nb::object cell_ids(nb::handle target_codes, nb::handle feature_codes, Py_ssize_t feature_classes) {
    using Codes = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    Codes targets, features;
    if (nb::try_cast<Codes>(target_codes, targets, false) && nb::try_cast<Codes>(feature_codes, features, false) &&
        targets.shape(0) == features.shape(0)) {
        nb::object cells = imp("numpy.empty")(targets.shape(0), nb::arg("dtype") = imp("numpy.int32"));
        auto out = nb::cast<nb::ndarray<int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(cells);
        const int64_t *target = targets.data(), *feature = features.data();
        int32_t *written = out.data();
        const size_t rows = targets.shape(0);
        const int64_t width = (int64_t)feature_classes;
        nb::gil_scoped_release unlocked;
        kernels::concept_row_pieces(rows, [&](size_t from, size_t to) {
            for (size_t row = from; row < to; ++row)
                written[row] = target[row] >= 0 && feature[row] >= 0 ? (int32_t)(target[row] * width + feature[row]) : -1;
        });
        return cells;
    }
    nb::object complete = imp("numpy.logical_and")(imp("numpy.greater_equal")(target_codes, 0), imp("numpy.greater_equal")(feature_codes, 0));
    nb::object cells = imp("numpy.add")(imp("numpy.multiply")(target_codes, feature_classes), feature_codes);
    return imp("numpy.ascontiguousarray")(imp("numpy.where")(complete, cells, -1), nb::arg("dtype") = imp("numpy.int32"));
}

struct ClassPlan {
    nb::object x_codes, y_codes;
    Py_ssize_t count = 0;
    bool categorical = false;
};

// The classes of the score feature or the target as the tables count them:
// the pooled categories sorted, or the cut points' bin numbers 0 .. bins.
// `pooled` names the tree's pooled values of the column, read only where the
// frames do not give its classes.
bool plan_classes_of_tree(nb::handle self, nb::handle name, const char *pooled, ClassPlan &plan);

// The classes of a column worked out for the shared values of frames held
// unchanged: they serve every tree made from them.
struct SharedClasses {
    nb::object y;
    bool planned = false;
    ClassPlan plan;
};

bool plan_classes(nb::handle self, nb::handle name, const char *pooled, ClassPlan &plan) {
    nb::object x = tree_values(self, true), y = tree_values(self, false);
    if (!trees::is_shared_values(x) || !trees::is_shared_values(y) || !nb::isinstance<nb::str>(name) ||
        !nb::isinstance<nb::int_>(self.attr("number_of_bins")))
        return plan_classes_of_tree(self, name, pooled, plan);
    static auto *shared = new PerFrameRecords<SharedClasses>();
    bool categorical = truthy(replaceable(self, "is_categorical", trees::kTreeHook)(name));
    nb::object key = nb::make_tuple(nb::int_((intptr_t)y.ptr()), name, categorical, self.attr("number_of_bins"));
    std::shared_ptr<SharedClasses> known = shared->find(x, key);
    if (!known || !known->y.is(y)) {
        SharedClasses fresh;
        fresh.y = y;
        fresh.planned = plan_classes_of_tree(self, name, pooled, fresh.plan);
        known = shared->keep(x, key, std::move(fresh));
    }
    plan = known->plan;
    return known->planned;
}

bool plan_classes_of_tree(nb::handle self, nb::handle name, const char *pooled, ClassPlan &plan) {
    plan.categorical = truthy(replaceable(self, "is_categorical", trees::kTreeHook)(name));
    if (plan.categorical) {
        // the categories of frames held unchanged: the split search's codes
        // of the column (the same pooled values in the same order)
        if (std::optional<ConceptCategoryCodes> codes = concept_category_codes(self, name)) {
            if (codes->count == 0) return false;
            plan.count = codes->count;
            plan.x_codes = codes->x_codes;
            plan.y_codes = codes->y_codes;
            return true;
        }
    }
    // a continuous column the frames hold as numbers is read from them
    std::optional<nb::object> x_numbers, y_numbers;
    if (!plan.categorical) {
        x_numbers = concept_frame_numbers(self, true, name);
        y_numbers = x_numbers ? concept_frame_numbers(self, false, name) : std::nullopt;
        if (!y_numbers) x_numbers.reset();
    }
    nb::object classes = x_numbers ? cut_points(self, imp("numpy.concatenate")(nb::make_tuple(*x_numbers, *y_numbers)))
                                   : pooled_classes(self, self.attr(pooled), plan.categorical);
    if (classes.is_none()) return false;
    if (plan.categorical) {
        try {
            classes = list_of(imp("builtins.sorted")(classes));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_TypeError)) throw;
            return false;  // the hooks meet the same error
        }
        plan.count = py_len(classes);
    } else {
        plan.count = py_len(classes) + 1;
    }
    plan.x_codes = class_codes(self, true, name, classes, plan.categorical, x_numbers);
    plan.y_codes = class_codes(self, false, name, classes, plan.categorical, y_numbers);
    return true;
}

// The plan a tree was given, with what it was made from: it serves while the
// tree's frames, features and number of bins are the same.
struct HeldConceptPlan {
    nb::object x, y, score_feature, target_feature, bins;
    HeldBinPlan plan;
};

// The class tables of a tree scored by one of the package's concept-drift
// measures through its own hooks: the cell of every row of x and y, the cell
// count and the tables' shape and measure; else no plan.
HeldBinPlan concept_plan(nb::handle tree) {
    OwnFunctions &functions = own();
    nb::object measure = tree.attr("measure");
    kernels::ConceptMeasure kind;
    if (measure.is(functions.kl_divergence)) kind = kernels::ConceptMeasure::KlDivergence;
    else if (measure.is(functions.jensen_shannon_distance)) kind = kernels::ConceptMeasure::JensenShannonDistance;
    else if (measure.is(functions.earth_mover_distance)) kind = kernels::ConceptMeasure::EarthMover;
    else return nullptr;
    if (!keeps_own(tree, "_score_masked_segment", functions.score_masked_segment) ||
        !keeps_own(tree, "get_counter_values", functions.get_counter_values) ||
        !keeps_own(tree, "calculate_conditionals", functions.calculate_conditionals))
        return nullptr;
    static auto *records = new PerTreeRecords<HeldConceptPlan>();
    if (!records->can_hold(tree)) return nullptr;
    nb::object x = tree_values(tree, true), y = tree_values(tree, false);
    nb::object score_feature = tree.attr("score_feature"), target_feature = tree.attr("target_feature");
    nb::object bins = tree.attr("number_of_bins");
    std::shared_ptr<HeldConceptPlan> held = records->find(tree);
    if (held && held->x.is(x) && held->y.is(y) && py_eq(held->score_feature, score_feature) &&
        py_eq(held->target_feature, target_feature) && py_eq(held->bins, bins))
        return held->plan;
    nb::object x_columns = tree.attr("x_columns"), y_columns = tree.attr("y_columns");
    for (nb::handle name : {score_feature, target_feature})
        if (!py_contains(x_columns, name) || !py_contains(y_columns, name)) return nullptr;
    ClassPlan targets, features;
    if (!plan_classes(tree, target_feature, pooled_entry(true), targets) ||
        !plan_classes(tree, score_feature, pooled_entry(false), features))
        return nullptr;
    Py_ssize_t cells = targets.count * features.count;
    if (targets.count == 0 || features.count == 0 || cells > kMostCells) return nullptr;
    auto plan = std::make_shared<BinPlan>();
    plan->x_bins = cell_ids(targets.x_codes, features.x_codes, features.count);
    plan->y_bins = cell_ids(targets.y_codes, features.y_codes, features.count);
    plan->bin_count = (int64_t)cells;
    kernels::ConceptTables tables;
    tables.targets = (int64_t)targets.count;
    tables.features = (int64_t)features.count;
    tables.all_targets = targets.categorical;
    tables.all_features = features.categorical;
    tables.measure = kind;
    plan->concept_tables = tables;
    plan->confirm = true;
    records->keep(tree, HeldConceptPlan{x, y, score_feature, target_feature, bins, plan});
    return plan;
}

// ---------------------------------------------------------------- node scores from the plan

using Flags = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Cells = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The rows of one side a node's score counts, over all the tree's rows: the
// node's rows, narrowed (when given) by a mask over the node's rows in order;
// nothing when the masks are not flags of the expected lengths.
std::optional<std::vector<uint8_t>> counted_rows(nb::handle node_mask, nb::handle narrowing) {
    if (!zq::isinstance(node_mask, imp("numpy.ndarray")) || nb::cast<std::string>(node_mask.attr("dtype").attr("kind")) != "b" ||
        nb::cast<int>(node_mask.attr("ndim")) != 1)
        return std::nullopt;
    nb::object contiguous = imp("numpy.ascontiguousarray")(node_mask);
    Flags mask = nb::cast<Flags>(contiguous);
    std::vector<uint8_t> rows(mask.data(), mask.data() + mask.shape(0));
    if (narrowing.is_none()) return rows;
    nb::object flags = imp("numpy.ascontiguousarray")(narrowing, nb::arg("dtype") = imp("builtins.bool"));
    if (nb::cast<int>(flags.attr("ndim")) != 1) return std::nullopt;
    Flags narrow = nb::cast<Flags>(flags);
    size_t selected = 0;
    for (uint8_t row : rows) selected += row;
    if (narrow.shape(0) != selected) return std::nullopt;
    size_t position = 0;
    for (uint8_t &row : rows)
        if (row) row = narrow.data()[position++] ? 1 : 0;
    return rows;
}

// Counts of each (target class, feature class) cell over the counted rows.
std::vector<int64_t> cell_counts(const std::vector<uint8_t> &rows, const Cells &cells, int64_t cell_count) {
    std::vector<int64_t> counts((size_t)cell_count, 0);
    nb::gil_scoped_release unlocked;
    kernels::concept_flagged_cell_counts(rows.data(), cells.data(), (int64_t)rows.size(), cell_count, counts.data());
    return counts;
}

// Counts of each cell over the rows a node's mask keeps, read in place from
// the mask; nothing when it is not flags over the rows of the cells.
std::optional<std::vector<int64_t>> node_cell_counts(nb::handle node_mask, const Cells &cells, int64_t cell_count) {
    if (!zq::isinstance(node_mask, imp("numpy.ndarray")) || nb::cast<std::string>(node_mask.attr("dtype").attr("kind")) != "b" ||
        nb::cast<int>(node_mask.attr("ndim")) != 1)
        return std::nullopt;
    nb::object contiguous = imp("numpy.ascontiguousarray")(node_mask);
    Flags mask = nb::cast<Flags>(contiguous);
    if (mask.shape(0) != cells.shape(0)) return std::nullopt;
    std::vector<int64_t> counts((size_t)cell_count, 0);
    // the flags are read as bytes: a nonzero byte keeps its row
    const uint8_t *flags = reinterpret_cast<const uint8_t *>(mask.data());
    nb::gil_scoped_release unlocked;
    kernels::concept_flagged_cell_counts(flags, cells.data(), (int64_t)mask.shape(0), cell_count, counts.data());
    return counts;
}

// The node's score (of its rows, or of the rows the masks keep) as
// _score_masked_segment works it out, from the plan's cells in place of the
// rows' values: the same classes in the same order, the same conditional
// shares (count / rows / (class count / rows)), the tree's measure (the
// package's own, computed natively) on each feature class's distributions and
// the same rule for the largest; nothing when the tree has no plan or the
// node's masks are not plain flags.
std::optional<nb::object> score_from_plan(nb::handle self, nb::handle anode, nb::handle masked_segments) {
    if (!keeps_own(self, "get_x_masked_feature", own().get_x_masked_feature) ||
        !keeps_own(self, "get_y_masked_feature", own().get_y_masked_feature) ||
        truthy(self.attr("logger").attr("isEnabledFor")(10)))
        return std::nullopt;
    HeldBinPlan plan = concept_plan(self);
    if (!plan || !plan->concept_tables) return std::nullopt;
    nb::object base_narrowing = nb::none(), comparison_narrowing = nb::none();
    if (!masked_segments.is_none()) {
        auto [base_rows, comparison_rows] = record_fields<2>(masked_segments, "masked_segments",
                                                             "None or a pair (base rows, comparison rows)");
        base_narrowing = base_rows;
        comparison_narrowing = comparison_rows;
    }
    Cells x_cells = nb::cast<Cells>(plan->x_bins), y_cells = nb::cast<Cells>(plan->y_bins);
    const kernels::ConceptTables &tables = *plan->concept_tables;
    std::vector<int64_t> base_cells, comparison_cells;
    if (masked_segments.is_none()) {
        std::optional<std::vector<int64_t>> base = node_cell_counts(anode.attr("x_mask"), x_cells, plan->bin_count);
        std::optional<std::vector<int64_t>> comparison =
            base ? node_cell_counts(anode.attr("y_mask"), y_cells, plan->bin_count) : std::nullopt;
        if (!base || !comparison) return std::nullopt;
        base_cells = std::move(*base);
        comparison_cells = std::move(*comparison);
    } else {
        std::optional<std::vector<uint8_t>> base = counted_rows(anode.attr("x_mask"), base_narrowing);
        std::optional<std::vector<uint8_t>> comparison = counted_rows(anode.attr("y_mask"), comparison_narrowing);
        if (!base || !comparison || base->size() != x_cells.shape(0) || comparison->size() != y_cells.shape(0))
            return std::nullopt;
        base_cells = cell_counts(*base, x_cells, plan->bin_count);
        comparison_cells = cell_counts(*comparison, y_cells, plan->bin_count);
    }
    int64_t base_total = 0, comparison_total = 0;
    for (size_t cell = 0; cell < base_cells.size(); ++cell) {
        base_total += base_cells[cell];
        comparison_total += comparison_cells[cell];
    }
    if (base_total == 0 || comparison_total == 0) return nb::none();
    double score;
    {
        nb::gil_scoped_release unlocked;
        score = kernels::concept_drift_side_score(base_cells.data(), comparison_cells.data(), tables);
    }
    return imp("numpy.float64")(score);
}

// ---------------------------------------------------------------- split search

// The best split of the node: from the binned columns where the tree splits
// and scores through the package's own hooks, else through its hooks.
nb::object concept_find_best_split(nb::handle self, nb::handle anode) {
    OwnFunctions &functions = own();
    const std::pair<const char *, nb::handle> hooks[] = {
        {"score_split", functions.score_split},
        {"is_split_feature", functions.is_split_feature},
        {"score_split_categorical", functions.score_split_categorical},
        {"score_split_continuous", functions.score_split_continuous},
        {"better_split_score", functions.better_split_score},
        {"is_categorical", functions.is_categorical},
        {"is_continuous", functions.is_continuous},
        {"get_x_masked_feature", functions.get_x_masked_feature},
        {"get_y_masked_feature", functions.get_y_masked_feature}};
    bool own_hooks = true;
    for (const auto &[name, function] : hooks) own_hooks = own_hooks && keeps_own(self, name, function);
    if (own_hooks && !truthy(self.attr("logger").attr("isEnabledFor")(10)) &&
        zq::isinstance(self.attr("min_samples"), imp("numbers.Real")) &&
        std::isfinite(nb::cast<double>(nb::float_(self.attr("min_samples"))))) {
        HeldBinPlan plan = concept_plan(self);
        if (plan && plan->concept_tables) {
            std::optional<nb::object> found = native_concept_split(self, anode, *plan);
            if (found) return *found;
        }
    }
    return trees::find_best_split(self, anode);
}

// The child of the node for one side of a split, made by the base tree's
// create_split_node; where the split is one of the package's and the column
// is binned, it is handed the rows read from the bins in place of comparing
// every value (and reads no column of the frames).
nb::object concept_create_split_node(nb::handle self, nb::handle anode, nb::handle splitfunc, nb::handle split_value,
                                     nb::handle split_symbol, nb::handle column_name) {
    std::optional<std::pair<nb::object, nb::object>> rows;
    if (truthy(self.attr("disjoint_mask")))
        rows = binned_child_rows(self, column_name, trees::split_kind_of(splitfunc), split_value);
    std::optional<HandedSplitRows> handed;
    if (rows) handed.emplace(self, column_name, std::move(rows->first), std::move(rows->second));
    return kw_call(own().create_split_node, {self},
                   {{"anode", anode}, {"splitfunc", splitfunc}, {"split_value", split_value},
                    {"split_symbol", split_symbol}, {"column_name", column_name}});
}

// ---------------------------------------------------------------- bindings

void def_classes_and_tables(ClassNs &ns) {
    ns.method("get_counter_values",
              Sig().self().at("values", "List[Any]").at("all_values", "List[Any]").at("is_categorical", "bool", nb::bool_(true))
                  .returns("Tuple[Mapping, List]"),
              &get_counter_values);
    ns.staticmethod("calculate_conditionals",
                    Sig().at("target_counter", "Mapping[Any, int]").at("feature_counter", "Mapping[Any, int]")
                        .at("target_values", "List[Any]").at("feature_values", "List[Any]").returns("np.ndarray"),
                    &calculate_conditionals);
    ns.method("_score_masked_segment",
              Sig().self().at("anode", "TreeNode").at("masked_segments", "Optional[Tuple[List[bool], List[bool]]]", nb::none())
                  .returns("float"),
              &score_masked_segment);
}

void def_scores(ClassNs &ns) {
    ns.method("calculate_score", Sig().self().at("anode", "TreeNode"), &calculate_score, "Returns a score for this node.");
    ns.method("score_split",
              Sig().self().at("anode", "TreeNode").at("split_feature", "str")
                  .at("split_function", "Callable[[np.ndarray, Any], List[bool]]").at("split_value", "Any")
                  .at("split_symbol", "str"),
              &score_split);
    ns.method("stop_split", Sig().self().at("anode", "TreeNode").returns("bool"), &stop_split);
    ns.method("find_best_split", Sig().self().at("anode", "TreeNode").returns("Optional[Tuple[str, Number, Any]]"),
              &concept_find_best_split, "Returns the best split of the node as (feature, value, score), or None.");
    ns.method("create_split_node",
              Sig().self().at("anode", "TreeNode").at("splitfunc", "Callable").at("split_value", "Any")
                  .at("split_symbol", "str").at("column_name", "str").returns("TreeNode"),
              &concept_create_split_node, "Returns the child of the node for one side of a split.");
    ns.method("get_title", Sig().self().returns("str"), &get_title);
}

void def_concept_drift_tree(nb::module_ &m) {
    own().create_split_node = base_tree_class().attr("create_split_node");
    ClassNs ns(m, "ZorqConceptDriftDecisionTree");
    ns.attr("__doc__", nb::none());
    ns.method("__init__",
              Sig().self().at("x", "pd.DataFrame").at("y", "pd.DataFrame").at("score_feature", "str")
                  .at("target_feature", "str")
                  .at("measure", "Callable[[List[float], List[float]], DriftMeasure]", m.attr("kl_divergence"))
                  .at("continuous", "Optional[List[str]]", nb::none()).at("categorical", "Optional[List[str]]", nb::none())
                  .at("maximize", "bool", nb::bool_(true)).at("threshold", "float", nb::float_(0.5))
                  .at("min_samples", "int", nb::int_(2)).at("max_depth", "int", nb::int_(-1))
                  .at("find_most_granular", "bool", nb::bool_(false))
                  .at("split_on_features", "Optional[Sequence[str]]", nb::none())
                  .at("number_of_bins", "int", nb::int_(10)).stars("kwargs"),
              &concept_init);
    ns.method("is_split_feature", Sig().self().at("acolumn", "str").returns("bool"), &is_split_feature);
    for (bool of_target : {false, true})
        ns.property_rw(
            pooled_entry(of_target), [of_target](nb::handle self) { return pooled_values(self, of_target); },
            [of_target](nb::handle self, nb::handle value) {
                nb::borrow<nb::dict>(self.attr("__dict__"))[pooled_entry(of_target)] = value;
            });
    def_classes_and_tables(ns);
    def_scores(ns);
    trees::concept_drift_tree_class.define(m, ns.make_abc(nb::make_tuple(base_tree_class())));
    OwnFunctions &functions = own();
    functions.kl_divergence = m.attr("kl_divergence");
    functions.jensen_shannon_distance = m.attr("jensen_shannon_distance");
    functions.earth_mover_distance = m.attr("earth_mover_distance");
    nb::object made = m.attr("ZorqConceptDriftDecisionTree");
    functions.score_masked_segment = made.attr("_score_masked_segment");
    functions.get_counter_values = made.attr("get_counter_values");
    functions.calculate_conditionals = made.attr("calculate_conditionals");
    functions.get_x_masked_feature = made.attr("get_x_masked_feature");
    functions.get_y_masked_feature = made.attr("get_y_masked_feature");
    functions.score_split = made.attr("score_split");
    functions.is_split_feature = made.attr("is_split_feature");
    for (auto [slot, name] : {std::make_pair(&functions.score_split_categorical, "score_split_categorical"),
                              std::make_pair(&functions.score_split_continuous, "score_split_continuous"),
                              std::make_pair(&functions.better_split_score, "better_split_score"),
                              std::make_pair(&functions.is_categorical, "is_categorical"),
                              std::make_pair(&functions.is_continuous, "is_continuous")})
        *slot = made.attr(name);
    register_psi_scoring(ns.get("score_split"), &concept_plan);
}

}  // namespace

std::optional<ConceptNodeCells> zq::trees::concept_node_cells(nb::handle tree, nb::handle node) {
    if (!keeps_own(tree, "get_x_masked_feature", own().get_x_masked_feature) ||
        !keeps_own(tree, "get_y_masked_feature", own().get_y_masked_feature) ||
        !keeps_own(tree, "is_categorical", own().is_categorical))
        return std::nullopt;
    HeldBinPlan plan = concept_plan(tree);
    if (!plan || !plan->concept_tables) return std::nullopt;
    Cells x_cells = nb::cast<Cells>(plan->x_bins), y_cells = nb::cast<Cells>(plan->y_bins);
    std::optional<std::vector<int64_t>> base = node_cell_counts(node.attr("x_mask"), x_cells, plan->bin_count);
    std::optional<std::vector<int64_t>> comparison =
        base ? node_cell_counts(node.attr("y_mask"), y_cells, plan->bin_count) : std::nullopt;
    if (!base || !comparison) return std::nullopt;
    ConceptNodeCells cells;
    cells.targets = plan->concept_tables->targets;
    cells.features = plan->concept_tables->features;
    cells.base = std::move(*base);
    cells.comparison = std::move(*comparison);
    return cells;
}

ZQ_MODULE(init_core_algorithms_concept_drift_decision_tree, "zorq_quorvel.core.algorithms.concept_drift_decision_tree") {
    from_import(m, "zorq_quorvel.core.measures",
                {"kl_divergence", "jensen_shannon_distance", "earth_mover_distance", "DriftMeasure"});
    def_concept_drift_tree(m);
}
