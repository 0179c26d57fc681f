// The settings, split search and scores of the recursive issue trees of
// zorq_quorvel.core.algorithms.decisiontree (see issue_trees_support.h).
#include "core/algorithms/tree_hooks_support.h"
#include "core/datasets/column_guess_support.h"
#include "core/algorithms/issue_trees_support.h"
#include "core/algorithms/segment_rules_support.h"
#include "core/measures/measures.h"

#include "core/algorithms/text_and_values_support.h"
#include "core/algorithms/weak_memos_support.h"
#include "host/arrays.h"

#include <nanobind/ndarray.h>

#include <cmath>
#include <vector>

namespace zq::trees::issue_trees {

namespace {

// Fills in the settings of the issue trees, finds a node's best split and measures skew, with a
// fast path for trees that keep the registered scoring methods. register_skew_hooks records those
// methods first; find_best_split then compares the tree's class with them and either scores a
// column's candidates together in a kernel or calls the hooks one candidate at a time. The fast
// path shares two caches tied to the data frame: group and outcome flags per row, and sorted or
// coded whole columns. Kernels run with the GIL released on raw pointers, so array lengths are
// checked or derived beforehand.
nb::object root_logger() { return imp("logging.getLogger")(); }

bool debug_enabled() { return truthy(root_logger().attr("isEnabledFor")(10)); }

// Joins the parts whether or not the level is enabled; continuous_thresholds tests debug_enabled
// first to avoid that.
void debug(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(nb::str(part));
    root_logger().attr("debug")(nb::borrow<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr()))));
}

// A label is missing when it is absent or None (0 and False are labels).
bool is_missing_label(nb::handle config, const char *name) {
    nb::dict settings = nb::borrow<nb::dict>(config);
    return !settings.contains(name) || settings[name].is_none();
}

// A stored None counts as a setting and suppresses the fallback.
nb::object setting(nb::dict config, const char *name, nb::handle fallback) {
    if (config.contains(name)) return config[name];
    return nb::borrow(fallback);
}

// The first value of `values` (in the set's order) that differs from `other`;
// KeyError when there is none.
nb::object first_value_besides(nb::handle values, nb::handle other, bool has_other) {
    // Without has_other the first value met is returned, whatever `other` is; an empty set ends in
    // the KeyError.
    for (nb::handle value : values)
        if (!has_other || !py_eq(value, other)) return nb::borrow(value);
    PyErr_SetString(PyExc_KeyError, "pop from an empty set");
    throw nb::python_error();
}

// Fills `first` and `second` the way the settings name them: each missing one
// from the distinct values, the first missing taking the first value.
void derive_pair(nb::dict config, nb::handle values, const char *first, const char *second) {
    bool first_missing = is_missing_label(config, first), second_missing = is_missing_label(config, second);
    if (!first_missing && !second_missing) return;
    if (first_missing && second_missing) {
        config[first] = first_value_besides(values, nb::none(), false);
        // Reads back the label just stored, so the pair cannot end up equal. If the column holds a
        // single distinct value, this raises KeyError after `first` has already been written.
        config[second] = first_value_besides(values, config[first], true);
    } else if (first_missing) {
        config[first] = first_value_besides(values, config[second], true);
    } else {
        config[second] = first_value_besides(values, config[first], true);
    }
}

// A list whose entries are all falsy is treated like an absent one, so the columns are then
// guessed or derived from the other kind.
bool names_present(nb::handle names) {
    if (names.is_none()) return false;
    for (nb::handle name : names)
        if (truthy(name)) return true;
    return false;
}

nb::object column_labels(nb::handle x) { return list_of(x.attr("columns")); }

}  // namespace

// ---------------------------------------------------------------- settings

void resolve_settings(nb::dict config, nb::handle x, nb::handle y) {
    nb::object continuous = setting(config, "continuous", nb::list());
    nb::object categorical = setting(config, "categorical", nb::list());
    // fallback->get() is evaluated for all four measures, including those that the settings
    // already name.
    for (auto [name, fallback] : std::initializer_list<std::pair<const char *, const ModuleObject *>>{
             {"cont_cont_measure", &measures::pearsons_measure}, {"cat_cat_measure", &measures::cramersv_measure},
             {"cat_cont_measure", &measures::rankbiserial_measure},
             {"binary_cont_measure", &measures::pointbiserial_measure}})
        config[name] = setting(config, name, fallback->get());
    nb::object columns = column_labels(x);
    bool has_continuous = names_present(continuous), has_categorical = names_present(categorical);
    // The remaining columns include the protected and the score column; is_candidate filters those
    // out during the search, not here.
    if (has_continuous && !has_categorical) {
        categorical = labels_not_in(columns, continuous);
    } else if (has_categorical && !has_continuous) {
        continuous = labels_not_in(columns, categorical);
    } else if (!has_categorical && !has_continuous) {
        ColumnKinds guessed = column_kinds(datasets::guess_categorical_and_continuous(x, columns),
                                           "guess_categorical_and_continuous");
        categorical = list_of(guessed.categorical);
        continuous = list_of(guessed.continuous);
    }
    config["continuous"] = continuous;
    config["categorical"] = categorical;
    config["threshold"] = setting(config, "threshold", nb::float_(0.5));
    config["score_feature"] = setting(config, "score_feature", nb::none());
    // Tests for the key, not for None, and comes before the group labels because they are derived
    // from this column's values.
    if (!config.contains("protected")) config["protected"] = getitem(x.attr("columns"), 0);
    if (is_missing_label(config, "privileged") || is_missing_label(config, "unprivileged")) {
        nb::object protected_values = nb::set(getitem(x, config["protected"]));
        derive_pair(config, protected_values, "unprivileged", "privileged");
    }
    // Outcome labels follow the same scheme with the values of y: for {0, 1} with 0 met first and
    // no label set, negative_class becomes 0 and positive_class 1.
    if (is_missing_label(config, "positive_class") || is_missing_label(config, "negative_class")) {
        nb::object target_values = nb::set(y);
        derive_pair(config, target_values, "negative_class", "positive_class");
    }
}

// ---------------------------------------------------------------- split search

namespace {

// Takes the column by its position in x, so x_mask must hold the same columns in the same order.
nb::object node_column(nb::handle self, Py_ssize_t position) {
    nb::object frame = self.attr("x_mask");
    return getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position));
}

bool is_candidate(nb::handle self, nb::handle name) {
    // The barred columns return before the name check, so the protected and the score column are
    // not subject to it.
    if (py_eq(name, self.attr("protected")) || py_eq(name, self.attr("score_feature"))) return false;
    require_rule_name(name);  // a feature no rule can name is refused, not left out
    return true;
}

// Quantile thresholds of a node's column: the distinct quantiles at
// i * step, missing values left out, or the median when there is no level.
nb::object continuous_thresholds(nb::handle self, nb::handle values) {
    double rows = nb::cast<double>(nb::float_(self.attr("number_of_samples")));
    // With min_samples 30 and 120 rows the step is 0.25 and count is 4, which gives the levels
    // 0.25, 0.5 and 0.75. With min_samples 70 of 100 rows, 1 / 0.7 rounds down to 1, the ladder is
    // empty and the median is the one candidate.
    double step = std::max(nb::cast<double>(nb::float_(self.attr("min_samples"))) / rows, 0.01);
    if (debug_enabled()) debug({nb::str("Quantile Step = "), nb::float_(step)});
    nb::list levels;
    double count = std::floor(1.0 / step);
    for (double i = 1; i < count; ++i) levels.append(nb::float_(i * step));
    nb::object numbers = imp("numpy.asarray")(values, nb::arg("dtype") = imp("builtins.float"));
    if (py_len(levels) == 0) {
        nb::list single;
        single.append(imp("numpy.nanmedian")(numbers));
        return single;
    }
    // The result is sorted and free of repeats, and threshold_scores returns its scores in this
    // same order.
    return imp("numpy.unique")(arrays::quantiles_of(numbers, levels, true)).attr("tolist")();
}

// The scoring methods of the registered class. The fields stay invalid until register_skew_hooks
// runs, and keeps_hook then answers false.
struct SkewHooks {
    nb::object continuous, categorical, masked_segment;
};
SkewHooks &skew_hooks() {
    // Allocated once and not destroyed, because releasing Python references after the interpreter
    // has shut down is not allowed. The static caches below are held the same way.
    static auto *hooks = new SkewHooks();
    return *hooks;
}

bool keeps_hook(nb::handle self, const char *name, const nb::object &own) {
    // Looks the method up on the type, where a plain function comes back as the same object each
    // time; through an instance it would be a new bound method and the identity test would fail. A
    // subclass override or a method replaced on the class gives a different object and turns the
    // fast path off.
    return own.is_valid() && nb::getattr(self.type(), name, nb::none()).is(own);
}

// All three methods have to be the registered ones, since the kernels stand in for them together.
// Debug logging also forces the hook route, which logs the score of each candidate.
bool uses_own_skew_scores(nb::handle self) {
    SkewHooks &own = skew_hooks();
    return keeps_hook(self, "score_split_continuous", own.continuous) &&
           keeps_hook(self, "score_split_categorical", own.categorical) &&
           keeps_hook(self, "_score_masked_segment", own.masked_segment) && !debug_enabled();
}

using Flags = nb::ndarray<const uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Doubles = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Codes = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Gives the element type and layout that the Flags, Doubles and Codes views ask for. An array that
// already fits is not copied, so the result may share memory with the input and must not be
// written to.
nb::object contiguous(nb::handle values, const char *dtype) {
    return imp("numpy.ascontiguousarray")(values, nb::arg("dtype") = imp("numpy.dtype")(dtype));
}

// The group and outcome flags of a skew node's rows, computed once per search.
struct NodeFlags {
    // The first three hold 0 or 1 per row. packed combines them in one byte per row and is None in
    // the flags made by node_flags.
    nb::object privileged, unprivileged, positive, packed;
    // The pointers borrow from the arrays in the fields, so this NodeFlags has to outlive the view
    // and any kernel call using it.
    kernels::GroupFlags view() const {
        return {nb::cast<Flags>(privileged).data(), nb::cast<Flags>(unprivileged).data(), nb::cast<Flags>(positive).data()};
    }
};

// The flags of every row of the tree's data, as kept for one x: the y and
// the label settings they were made for.
struct KeptSkewFlags {
    // Holding y keeps it alive, so its address, which serves as the key in skew_flags, cannot pass
    // to another object while the record exists.
    nb::object y, settings;
    NodeFlags flags;
};

// The flags of every row of the tree's data. The nodes of a tree share x, y
// and their label settings, so the flags are made once per tree and kept
// while x lives.
NodeFlags skew_flags(nb::handle self) {
    static auto *kept_flags = new PerFrameRecords<KeptSkewFlags>();
    nb::object x = self.attr("x"), y = self.attr("y");
    nb::object settings = nb::make_tuple(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"),
                                         self.attr("positive_class"));
    nb::object key = nb::int_((intptr_t)y.ptr());
    std::shared_ptr<KeptSkewFlags> kept = kept_flags->find(x, key);
    // y is matched by identity and the label settings by equality. Changing the labels therefore
    // rebuilds the flags, while values changed in place inside the same y would not.
    if (kept && kept->y.is(y) && kept->settings.equal(settings)) return kept->flags;
    nb::object protected_values = getitem(x, self.attr("protected")).attr("to_numpy")();
    NodeFlags flags{contiguous(membership(protected_values, self.attr("privileged")), "uint8"),
                    contiguous(membership(protected_values, self.attr("unprivileged")), "uint8"),
                    contiguous(positive_outcomes(y, self.attr("positive_class")), "uint8"), nb::none()};
    // Bit 0 is privileged, bit 1 unprivileged and bit 2 positive. A positive unprivileged row
    // becomes 2 + 4 = 6, a positive row in neither group 4. Kernels that take packed depend on
    // this layout.
    flags.packed = contiguous(flags.privileged | (flags.unprivileged << nb::int_(1)) | (flags.positive << nb::int_(2)), "uint8");
    kept_flags->keep(x, key, KeptSkewFlags{nb::borrow(y), settings, flags});
    return flags;
}

// The flags of the node's rows alone.
NodeFlags node_flags(const NodeFlags &all, nb::handle node) {
    // The mask arrives as 0 and 1 in uint8. Without the conversion to bool, numpy would read those
    // as row numbers and return rows 0 and 1 over and over instead of selecting.
    nb::object rows = imp("numpy.asarray")(node, nb::arg("dtype") = imp("builtins.bool"));
    return {contiguous(getitem(all.privileged, rows), "uint8"), contiguous(getitem(all.unprivileged, rows), "uint8"),
            contiguous(getitem(all.positive, rows), "uint8"), nb::none()};
}

// What the one-pass search keeps of a whole column, while its frame lives:
// the codes and the number of categories of a categorical column, the sorted
// values and the rows with a value in that order of a continuous one.
struct WholeColumn {
    // One kind of column fills codes and categories, the other sorted_values and order; the
    // remaining fields stay unset, so readers must ask whole_column for the kind they use.
    nb::object codes;
    int64_t categories = 0;
    nb::object sorted_values, order;
};

std::shared_ptr<const WholeColumn> whole_column(nb::handle frame, Py_ssize_t position, bool categorical) {
    static auto *kept_columns = new PerFrameRecords<WholeColumn>();
    // The kind is part of the key because the two kinds fill different fields for the same
    // position.
    nb::object key = nb::make_tuple(nb::int_(position), nb::bool_(categorical));
    if (std::shared_ptr<WholeColumn> kept = kept_columns->find(frame, key)) return kept;
    nb::object column = getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position));
    WholeColumn whole;
    if (categorical) {
        Factorized factorised = factorized(column);
        whole.codes = contiguous(factorised.codes, "int64");
        whole.categories = (int64_t)py_len(factorised.uniques);
    } else {
        nb::object values = contiguous(column.attr("to_numpy")(), "float64");
        nb::object present = imp("numpy.flatnonzero")(~imp("numpy.isnan")(values));
        // argsort numbers the present values, and indexing `present` with it turns those numbers
        // back into rows of the full frame. For 3, NaN, 1 present is 0, 2, argsort gives 1, 0,
        // order becomes 2, 0 and the sorted values are 1, 3. The stable sort leaves equal values
        // in row order.
        nb::object order = getitem(present, imp("numpy.argsort")(getitem(values, present), nb::arg("kind") = "stable"));
        whole.sorted_values = contiguous(getitem(values, order), "float64");
        whole.order = contiguous(order, "int64");
    }
    return kept_columns->keep(frame, key, std::move(whole));
}

// The node's mask and the flags must hold one entry per row of the data
// before a kernel reads them by row.
void require_one_per_row(size_t mask_rows, size_t flag_rows, size_t data_rows) {
    // The kernels get bare pointers and a row count, so a shorter mask or flag array would be read
    // past its end.
    if (mask_rows != data_rows || flag_rows != data_rows)
        raise_value_error("A node's mask and its outcomes must hold one entry for each of the " +
                          std::to_string(data_rows) + " rows of x.");
}

// A node much smaller than the data sorts its own values; a larger one reads
// its rows off the column's kept order.
std::vector<double> threshold_scores(nb::handle self, const NodeFlags &flags, nb::handle node, Py_ssize_t position,
                                     nb::handle node_values, nb::handle thresholds) {
    std::vector<double> candidates;
    for (nb::handle threshold : thresholds) candidates.push_back(nb::cast<double>(nb::float_(threshold)));
    std::vector<double> scores(candidates.size());
    double rows = nb::cast<double>(nb::float_(self.attr("number_of_samples")));
    double all_rows = (double)py_len(node);
    // The limit is one sixteenth of the data. With 20000 rows, a node of 1000 gives 16000 < 20000
    // and sorts its own values; a node of 1250 gives exactly 20000 and uses the kept order.
    if (rows * 16 < all_rows) {
        NodeFlags own = node_flags(flags, node);
        nb::object numbers = contiguous(node_values, "float64");
        Doubles values = nb::cast<Doubles>(numbers);
        kernels::GroupFlags group_flags = own.view();
        // Declared after the objects that own the arrays, so on return the GIL is taken back
        // before they drop their Python references. No Python call may be added below this line.
        nb::gil_scoped_release unlocked;
        kernels::threshold_skews(values.data(), (int64_t)values.shape(0), group_flags, candidates.data(),
                                 candidates.size(), scores.data());
        return scores;
    }
    std::shared_ptr<const WholeColumn> kept = whole_column(self.attr("x"), position, false);
    Doubles sorted = nb::cast<Doubles>(kept->sorted_values);
    Codes order = nb::cast<Codes>(kept->order);
    Flags node_rows = nb::cast<Flags>(node), packed = nb::cast<Flags>(flags.packed);
    // The row count comes from x, not from order, which is shorter when the column has missing
    // values.
    require_one_per_row(node_rows.shape(0), packed.shape(0), (size_t)py_len(self.attr("x")));
    {
        nb::gil_scoped_release unlocked;
        kernels::threshold_skews_in(sorted.data(), order.data(), (int64_t)order.shape(0), node_rows.data(), packed.data(),
                                    (int64_t)rows, candidates.data(), candidates.size(), scores.data());
    }
    return scores;
}

// The best skew of the node's categories of a column (0 when none is better)
// and the node's number of distinct values, in one counting pass.
std::pair<double, int64_t> category_score(nb::handle self, const NodeFlags &flags, nb::handle node, Py_ssize_t position) {
    // Codes are made for the column of x as a whole, so some categories may not occur in this
    // node; the kernel's distinct count covers the node's rows and not the full list.
    std::shared_ptr<const WholeColumn> kept = whole_column(self.attr("x"), position, true);
    int64_t categories = kept->categories;
    std::vector<double> scores((size_t)categories);
    Codes codes = nb::cast<Codes>(kept->codes);
    Flags rows = nb::cast<Flags>(node);
    require_one_per_row(rows.shape(0), nb::cast<Flags>(flags.packed).shape(0), codes.shape(0));
    kernels::GroupFlags group_flags = flags.view();
    int64_t distinct = 0;
    {
        nb::gil_scoped_release unlocked;
        distinct = kernels::category_skews_in(codes.data(), (int64_t)codes.shape(0), categories, rows.data(), group_flags,
                                              scores.data());
    }
    double best = 0.0;
    // The argument order matters for NaN: std::max(best, score) keeps best when score is NaN,
    // while the reverse order would return the NaN.
    for (double score : scores) best = std::max(best, score);
    return {best, distinct};
}

// Whether a numeric column holds more than one distinct value (NaN counting
// as one), without hashing its values.
bool several_numbers(nb::handle values) {
    nb::object numbers = contiguous(values, "float64");
    nb::object missing = imp("numpy.isnan")(numbers);
    Py_ssize_t missing_count = nb::cast<Py_ssize_t>(imp("numpy.count_nonzero")(missing));
    Py_ssize_t rows = py_len(numbers);
    // Covers both the all-missing and the empty column, so numpy.max below does not see an empty
    // array. Examples: 2, 2 gives false, 2, 2, NaN gives true and NaN, NaN gives false, which
    // agrees with counting through pandas.unique.
    if (missing_count == rows) return false;
    if (missing_count > 0) return true;
    return py_gt(imp("numpy.max")(numbers), imp("numpy.min")(numbers));
}

// Floats, signed and unsigned integers and booleans qualify. Columns of another kind, such as text
// or objects, are counted with pandas.unique, even on the fast path.
bool is_numeric_array(nb::handle values) {
    std::string kind = nb::cast<std::string>(values.attr("dtype").attr("kind"));
    return kind == "f" || kind == "i" || kind == "u" || kind == "b";
}

}  // namespace

// Uses the flags of the whole data together with the node's mask, so nothing is copied per node.
// The length check needs the GIL and therefore comes before the release.
double node_skew(nb::handle self) {
    NodeFlags flags = skew_flags(self);
    nb::object node = contiguous(self.attr("mask"), "uint8");
    Flags node_rows = nb::cast<Flags>(node), packed = nb::cast<Flags>(flags.packed);
    require_one_per_row(node_rows.shape(0), packed.shape(0), (size_t)py_len(self.attr("x")));
    nb::gil_scoped_release unlocked;
    return kernels::node_skew(node_rows.data(), packed.data(), (int64_t)node_rows.shape(0));
}

// Reads the methods as they are at the time of the call, so it must run once the class has its
// final ones. Before that, trees go through the hooks.
void register_skew_hooks(nb::handle tree_class) {
    SkewHooks &own = skew_hooks();
    own.continuous = tree_class.attr("score_split_continuous");
    own.categorical = tree_class.attr("score_split_categorical");
    own.masked_segment = tree_class.attr("_score_masked_segment");
}

nb::object find_best_split(nb::handle self) {
    // a skew tree with its own hooks scores a column's candidates in one pass
    bool native = uses_own_skew_scores(self);
    NodeFlags flags;
    nb::object node_rows;
    if (native) {
        // Fetched once before the loop and shared by all columns; they stay empty on the hook
        // route, which does not read them.
        flags = skew_flags(self);
        node_rows = contiguous(self.attr("mask"), "uint8");
    }
    nb::object best_score = nb::float_(-INFINITY), best_column = nb::none();
    nb::object best_items = nb::list();
    nb::object columns = column_labels(self.attr("x"));
    nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    Py_ssize_t features = nb::cast<Py_ssize_t>(self.attr("number_of_features"));
    for (Py_ssize_t position = 0; position < features; ++position) {
        nb::object name = getitem(columns, position);
        bool is_categorical = py_contains(categorical, name);
        if (!is_categorical && !py_contains(continuous, name)) continue;
        if (!is_candidate(self, name)) continue;
        debug({nb::str(is_categorical ? "Testing split on categorical colummn " : "Testing split on continuous colummn "), name});
        nb::object values = node_column(self, position);
        if (native && is_categorical) {
            auto [best_category, distinct] = category_score(self, flags, node_rows, position);
            // The kernel counts the node's distinct values while scoring, which saves a separate
            // pandas.unique for columns that do not win.
            if (distinct <= 1) continue;
            nb::object score = nb::float_(best_category);
            // The category score is at least 0, so a column with two or more categories beats the
            // initial -infinity even if none of them shows a skew.
            if (py_gt(score, best_score)) {
                best_score = score;
                best_column = nb::int_(position);
                best_items = list_of(imp("pandas.unique")(values));
            }
            continue;
        }
        // Fast-path categorical columns have already left the loop body, so those reaching this
        // test are continuous. The else branch also takes continuous columns that are not numeric,
        // which then go on to the thresholds.
        if (native && is_numeric_array(values)) {
            if (!several_numbers(values)) continue;
        } else {
            nb::object distinct = imp("pandas.unique")(values);
            if (py_len(distinct) <= 1) {
                debug({nb::str("No split")});
                continue;
            }
            if (is_categorical) {
                nb::object score = replaceable(self, "score_split_categorical", trees::kTreeHook)(position);
                debug({nb::str("Split Score = "), score});
                if (py_gt(score, best_score)) {
                    best_score = score;
                    best_column = nb::int_(position);
                    best_items = list_of(distinct);
                }
                continue;
            }
        }
        nb::object thresholds = continuous_thresholds(self, values);
        debug({name, nb::str(" split values =  "), thresholds});
        std::vector<double> precomputed;
        // One call scores all thresholds; the loop below reads the results by a running index, so
        // scores and thresholds must stay in the same order and number.
        if (native) precomputed = threshold_scores(self, flags, node_rows, position, values, thresholds);
        size_t candidate = 0;
        for (nb::handle threshold : thresholds) {
            nb::object score = native ? nb::object(nb::float_(precomputed[candidate++]))
                                      : nb::object(replaceable(self, "score_split_continuous", trees::kTreeHook)(threshold, position));
            debug({nb::str("Split Score = "), score});
            // A tie keeps the earlier threshold or column: with scores 0.2, 0.5, 0.5 the second
            // threshold stays. A NaN score compares false and is passed over.
            if (py_gt(score, best_score)) {
                best_score = score;
                best_column = nb::int_(position);
                nb::list item;
                item.append(threshold);
                best_items = item;
            }
        }
    }
    // Without a usable column this is (-infinity, None, empty list); otherwise the items are the
    // winner's distinct values or its one threshold.
    return nb::make_tuple(best_score, best_column, best_items);
}

}  // namespace zq::trees::issue_trees

namespace zq::trees::issue_trees {

// Wraps a text label so that it forms a group of one; lists, tuples and arrays pass through as the
// group itself.
nb::object membership(nb::handle values, nb::handle group) {
    nb::object members = (nb::isinstance<nb::str>(group) || nb::isinstance<nb::bytes>(group))
                             ? nb::object(nb::make_tuple(group))
                             : nb::borrow(group);
    return imp("numpy.isin")(imp("numpy.asarray")(values), members);
}

nb::object positive_outcomes(nb::handle outcomes, nb::handle positive_class) {
    nb::object label = nb::borrow(positive_class);
    bool is_sequence = zq::isinstance(positive_class, imp("collections.abc.Sequence")) ||
                       zq::isinstance(positive_class, imp("numpy.ndarray"));
    // Text is also a Sequence, so str and bytes are excluded before the length test; otherwise a
    // one-character bytes label such as b"1" would be replaced by an integer.
    if (is_sequence && !nb::isinstance<nb::str>(positive_class) && !nb::isinstance<nb::bytes>(positive_class) &&
        py_len(positive_class) == 1)
        label = getitem(positive_class, 0);
    return imp("numpy.equal")(imp("numpy.asarray")(outcomes), label);
}

double skew_of(nb::handle privileged_mask, nb::handle unprivileged_mask, nb::handle positive_mask, nb::handle selection) {
    nb::object count = imp("numpy.count_nonzero");
    // The masks are combined with Python's & and counted by non-zero entries, so they should be
    // boolean arrays of equal length. A row outside the selection drops out of both groups, and
    // with it out of the positive counts.
    nb::object privileged = privileged_mask & selection, unprivileged = unprivileged_mask & selection;
    auto counted = [&](nb::handle mask) { return nb::cast<int64_t>(count(mask)); };
    return skew_of_counts(counted(unprivileged & positive_mask), counted(unprivileged), counted(privileged & positive_mask),
                          counted(privileged));
}

}  // namespace zq::trees::issue_trees
