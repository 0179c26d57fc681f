// The settings, split search and scores of the recursive issue trees of
// zorq_quorvel.core.algorithms.decisiontree (see issue_trees.h).
#include "core/algorithms/issue_trees.h"

#include "core/algorithms/tree_support.h"

#include <cmath>

namespace zq::trees::issue_trees {

namespace {

// Completes a tree's settings dictionary, finds a node's best split and computes the skew of a
// selection of rows. resolve_settings writes measures, column kinds and labels into the dictionary
// in place. find_best_split works from the tree's attributes: it walks the columns by position,
// derives thresholds for continuous ones, calls the tree's scoring methods and keeps the highest
// score. membership and positive_outcomes turn labels into boolean masks of the kind skew_of
// intersects and counts. Debug messages go to the root logger.
nb::object root_logger() { return imp("logging.getLogger")(); }

bool debug_enabled() { return truthy(root_logger().attr("isEnabledFor")(10)); }

// The text is joined before the logger tests its level, so a message that is costly to build
// belongs behind debug_enabled.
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

// Absence alone brings in the fallback: a key stored as None is returned as None, unlike in
// is_missing_label.
nb::object setting(nb::dict config, const char *name, nb::handle fallback) {
    if (config.contains(name)) return config[name];
    return nb::borrow(fallback);
}

// The first value of `values` (in the set's order) that differs from `other`;
// KeyError when there is none.
nb::object first_value_besides(nb::handle values, nb::handle other, bool has_other) {
    // has_other separates "exclude nothing" from excluding the value None. The set is read, not
    // emptied, despite the wording of the error, which is raised when it is empty or holds nothing
    // but `other`.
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
    // The second pick excludes the first, so the two labels differ. For the values {0, 1} with 0
    // met first, first becomes 0 and second 1. For text labels the set's order can change between
    // Python runs, and the derived pair with it.
    if (first_missing && second_missing) {
        config[first] = first_value_besides(values, nb::none(), false);
        config[second] = first_value_besides(values, config[first], true);
    } else if (first_missing) {
        config[first] = first_value_besides(values, config[second], true);
    } else {
        config[second] = first_value_besides(values, config[first], true);
    }
}

// None, an empty list and a list of falsy entries all count as naming no column, which lets
// resolve_settings fill the list in.
bool names_present(nb::handle names) {
    if (names.is_none()) return false;
    for (nb::handle name : names)
        if (truthy(name)) return true;
    return false;
}

nb::list labels_not_in(nb::handle columns, nb::handle excluded) {
    nb::list names;
    for (nb::handle label : columns)
        if (!py_contains(excluded, label)) names.append(label);
    return names;
}

nb::object column_labels(nb::handle x) { return list_of(x.attr("columns")); }

}  // namespace

// ---------------------------------------------------------------- settings

void resolve_settings(nb::dict config, nb::handle x, nb::handle y) {
    nb::object measures = import_module("zorq_quorvel.core.measures");
    nb::object continuous = setting(config, "continuous", nb::list());
    nb::object categorical = setting(config, "categorical", nb::list());
    for (auto [name, fallback] : std::initializer_list<std::pair<const char *, const char *>>{
             {"cont_cont_measure", "pearsons"}, {"cat_cat_measure", "cramersv"},
             {"cat_cont_measure", "rankbiserial"}, {"binary_cont_measure", "pointbiserial"}})
        config[name] = setting(config, name, measures.attr(fallback));
    nb::object columns = column_labels(x);
    bool has_continuous = names_present(continuous), has_categorical = names_present(categorical);
    // When one kind is named, the other gets all remaining columns: with columns a, b, c and
    // continuous [a], categorical becomes [b, c]. When both are named they stay as given, and
    // find_best_split skips a column found in neither.
    if (has_continuous && !has_categorical) {
        categorical = labels_not_in(columns, continuous);
    } else if (has_categorical && !has_continuous) {
        continuous = labels_not_in(columns, categorical);
    } else if (!has_categorical && !has_continuous) {
        nb::object guess = import_module("zorq_quorvel.core.datasets.utils").attr("guess_cont_cat_col");
        // The guess gives the categorical columns first and the continuous ones second; swapping
        // the two reads below would swap the kinds.
        std::vector<nb::object> guessed = unpack(guess(x, columns), 2);
        categorical = list_of(guessed[0]);
        continuous = list_of(guessed[1]);
    }
    config["continuous"] = continuous;
    config["categorical"] = categorical;
    config["threshold"] = setting(config, "threshold", nb::float_(0.5));
    config["score_feature"] = setting(config, "score_feature", nb::none());
    // Has to be settled before the label step below, which reads the protected column to derive
    // the groups.
    if (!config.contains("protected")) config["protected"] = getitem(x.attr("columns"), 0);
    // The set of distinct values is built when at least one label is missing, which spares hashing
    // the column otherwise. "unprivileged" is passed first and so takes the first value when both
    // are missing.
    if (is_missing_label(config, "privileged") || is_missing_label(config, "unprivileged")) {
        nb::object protected_values = nb::set(getitem(x, config["protected"]));
        derive_pair(config, protected_values, "unprivileged", "privileged");
    }
    if (is_missing_label(config, "positive_class") || is_missing_label(config, "negative_class")) {
        nb::object target_values = nb::set(y);
        derive_pair(config, target_values, "negative_class", "positive_class");
    }
}

// ---------------------------------------------------------------- split search

namespace {

// Selects by position, which still gives a single column when names repeat. x_mask must therefore
// keep the column order of x, as find_best_split takes names and positions from x.
nb::object node_column(nb::handle self, Py_ssize_t position) {
    nb::object frame = self.attr("x_mask");
    return getitem(frame.attr("iloc"), nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), position));
}

// The protected column and the score column are barred from splitting. With score_feature at its
// default None, no column with an ordinary name is barred by the second test.
bool is_candidate(nb::handle self, nb::handle name) {
    return !py_eq(name, self.attr("protected")) && !py_eq(name, self.attr("score_feature"));
}

// Quantile thresholds of a node's column: the distinct quantiles at
// i * step, missing values left out, or the median when there is no level.
nb::object continuous_thresholds(nb::handle self, nb::handle values) {
    double rows = nb::cast<double>(nb::float_(self.attr("number_of_samples")));
    // The step is the share of the node that min_samples makes up, but at least 0.01, which caps
    // the ladder at 99 levels. With min_samples 100 and 1000 rows the step is 0.1, count is 10 and
    // the levels run from 0.1 to 0.9. With min_samples 600 count is 1, the loop adds nothing and
    // the median is used.
    double step = std::max(nb::cast<double>(nb::float_(self.attr("min_samples"))) / rows, 0.01);
    if (debug_enabled()) debug({nb::str("Quantile Step = "), nb::float_(step)});
    nb::list levels;
    double count = std::floor(1.0 / step);
    for (double i = 1; i < count; ++i) levels.append(nb::float_(i * step));
    // The conversion to float turns None into NaN, which the nan-aware functions below leave out;
    // text that is not a number raises.
    nb::object numbers = imp("numpy.asarray")(values, nb::arg("dtype") = imp("builtins.float"));
    if (py_len(levels) == 0) {
        nb::list single;
        single.append(imp("numpy.nanmedian")(numbers));
        return single;
    }
    // Quantiles of a column with many ties coincide, and numpy.unique keeps one of each, so no
    // threshold is scored twice.
    return imp("numpy.unique")(imp("numpy.nanquantile")(numbers, levels)).attr("tolist")();
}

}  // namespace

// Returns (score, column position, items). If no column can be split, the result is (-infinity,
// None, empty list), so callers have to check the position for None.
nb::object find_best_split(nb::handle self) {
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
        nb::object distinct = imp("pandas.unique")(values);
        // pandas.unique counts NaN as a value, so a column of one number and some NaN goes on to
        // be scored.
        if (py_len(distinct) <= 1) {
            debug({nb::str("No split")});
            continue;
        }
        if (is_categorical) {
            nb::object score = self.attr("score_split_categorical")(position);
            debug({nb::str("Split Score = "), score});
            // The strict comparison keeps the earlier column on a tie, and a NaN score does not
            // win.
            if (py_gt(score, best_score)) {
                best_score = score;
                best_column = nb::int_(position);
                // A categorical column gets one score as a whole, so its items are all the
                // distinct values in the node; a continuous winner stores its single threshold.
                best_items = list_of(distinct);
            }
            continue;
        }
        nb::object thresholds = continuous_thresholds(self, values);
        debug({name, nb::str(" split values =  "), thresholds});
        for (nb::handle threshold : thresholds) {
            nb::object score = self.attr("score_split_continuous")(threshold, position);
            debug({nb::str("Split Score = "), score});
            if (py_gt(score, best_score)) {
                best_score = score;
                best_column = nb::int_(position);
                nb::list item;
                item.append(threshold);
                best_items = item;
            }
        }
    }
    return nb::make_tuple(best_score, best_column, best_items);
}

}  // namespace zq::trees::issue_trees

namespace zq::trees::issue_trees {

// A str or bytes label becomes a group of one. Other groups go to numpy.isin unchanged, so they
// should be lists, tuples or arrays: numpy takes a Python set as one single object.
nb::object membership(nb::handle values, nb::handle group) {
    nb::object members = (nb::isinstance<nb::str>(group) || nb::isinstance<nb::bytes>(group))
                             ? nb::object(nb::make_tuple(group))
                             : nb::borrow(group);
    return imp("numpy.isin")(imp("numpy.asarray")(values), members);
}

nb::object positive_outcomes(nb::handle outcomes, nb::handle positive_class) {
    nb::object label = nb::borrow(positive_class);
    // numpy arrays are not registered as Sequence, hence the second test. A one-item list or array
    // is unwrapped, so [1] against the outcomes 0, 1, 1 gives False, True, True, just as the bare
    // label 1 does.
    bool is_sequence = zq::isinstance(positive_class, imp("collections.abc.Sequence")) ||
                       zq::isinstance(positive_class, imp("numpy.ndarray"));
    if (is_sequence && !nb::isinstance<nb::str>(positive_class) && !nb::isinstance<nb::bytes>(positive_class) &&
        py_len(positive_class) == 1)
        label = getitem(positive_class, 0);
    return imp("numpy.equal")(imp("numpy.asarray")(outcomes), label);
}

double skew_of(nb::handle privileged_mask, nb::handle unprivileged_mask, nb::handle positive_mask, nb::handle selection) {
    nb::object count = imp("numpy.count_nonzero");
    nb::object privileged = privileged_mask & selection, unprivileged = unprivileged_mask & selection;
    auto counted = [&](nb::handle mask) { return nb::cast<int64_t>(count(mask)); };
    // The order is unprivileged positives, unprivileged total, privileged positives, privileged
    // total. A selection with 10 unprivileged rows, 4 of them positive, and 20 privileged rows, 5
    // of them positive, passes 4, 10, 5, 20. An empty selection passes four zeros.
    return skew_of_counts(counted(unprivileged & positive_mask), counted(unprivileged), counted(privileged & positive_mask),
                          counted(privileged));
}

}  // namespace zq::trees::issue_trees
