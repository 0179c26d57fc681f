// The checks that hold a snapshot's bias parameters and outcome labels to the
// data they describe: a protected column, privileged or unprivileged value or
// outcome label that the dataset does not hold would give metrics of no rows
// (NaN, no issue) or read another column, without a word.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

#include <string>
#include <vector>

namespace zq::scans {

// The first ten of `values` as their reprs, joined by commas, with ", ..."
// when there are more.
inline std::string listed_values(nb::handle values) {
    std::string listing;
    size_t shown = 0, count = (size_t)py_len(values);
    for (nb::handle value : values) {
        if (shown == 10) break;
        if (shown++) listing += ", ";
        listing += zq::repr(value);
    }
    if (count > 10) listing += ", ...";
    return listing;
}

// The distinct values of a column (pandas' unique, missing values left out)
// as plain Python values, or an invalid object where the column is no pandas
// Series (a Spark column is read only by its name).
inline nb::object held_values(nb::handle column) {
    if (!zq::isinstance(column, imp("pandas.Series"))) return nb::object();
    nb::object present = getitem(column, column.attr("notna")());
    return nb::list(imp("pandas.unique")(imp("numpy.asarray")(present, imp("builtins.object"))).attr("tolist")());
}

// The members of a group setting: a list, tuple, set or array names several
// protected values (the metrics select rows with numpy.isin), anything else
// one.
inline std::vector<nb::object> group_members(nb::handle group) {
    std::vector<nb::object> members;
    bool several = zq::isinstance(group, nb::make_tuple(imp("builtins.list"), imp("builtins.tuple"),
                                                        imp("builtins.set"), imp("builtins.frozenset"),
                                                        imp("numpy.ndarray"), imp("pandas.Series")));
    if (!several) {
        members.push_back(nb::borrow(group));
        return members;
    }
    for (nb::handle member : group) members.push_back(nb::borrow(member));
    return members;
}

// Refuses bias parameters that name a protected column other than the bias
// dataset's, or a privileged or unprivileged value its protected column does
// not hold. `needs_groups` (the bias metrics, which compare the two groups)
// also refuses a privileged or unprivileged setting of None. `operation`
// begins the message. `ask_dataset`: a protected column that is no pandas
// Series has the values named asked of the dataset (whether it holds them
// and its first values, one query on Spark), as a scan that reads its rows
// does; the answer and the message are the pandas column's.
inline void require_bias_params_of_dataset(nb::handle dataset, nb::handle bias_params, const std::string &operation,
                                           bool needs_groups, bool ask_dataset = false) {
    if (dataset.is_none() || bias_params.is_none() || !nb::hasattr(dataset, "protected_name")) return;
    for (const char *field : {"protected", "privileged", "unprivileged"})
        if (!nb::hasattr(bias_params, field)) return;
    nb::object protected_name = dataset.attr("protected_name");
    nb::object named = bias_params.attr("protected");
    if (!named.is_none() && !py_eq(named, protected_name)) {
        bool is_feature = py_contains(dataset.attr("feature_names"), named);
        raise_value_error(operation + ": bias_params.protected is " + zq::repr(named) + ", " +
                          (is_feature ? "a feature of the dataset, not its protected column "
                                      : "no column of the dataset; the dataset's protected column is ") +
                          zq::repr(protected_name) + ". Name " + zq::repr(protected_name) +
                          " in BiasParams(protected=...), or build the dataset with protected_feature=" +
                          zq::repr(named) + ".");
    }
    nb::object held = held_values(dataset.attr("protected"));
    if (!held.is_valid() && ask_dataset) {
        // the dataset answers whether its column holds the values named and
        // its first values for the message, not its every category
        nb::list sought;
        for (const char *role : {"privileged", "unprivileged"}) {
            nb::object group = bias_params.attr(role);
            if (group.is_none()) continue;
            for (const nb::object &member : group_members(group)) sought.append(member);
        }
        primitives::FactsRequest request;
        request.sought[protected_name] = sought;
        request.leading = 11;  // the ten a message lists, and one to tell there are more
        nb::dict leading = primitives::column_facts(dataset, request).leading_values;
        if (leading.contains(protected_name)) held = leading[protected_name];
    }
    for (const char *role : {"privileged", "unprivileged"}) {
        nb::object group = bias_params.attr(role);
        if (group.is_none()) {
            if (!needs_groups) continue;
            raise_value_error(operation + ": bias_params." + role + " is None; the bias metrics compare the "
                              "privileged with the unprivileged group of the protected column " +
                              zq::repr(protected_name) + (held.is_valid() ? " (its values: " + listed_values(held) + ")" : "") +
                              ". Name the " + role + " value or values in BiasParams(" + role + "=...).");
        }
        if (!held.is_valid()) continue;
        for (const nb::object &member : group_members(group)) {
            if (py_contains(held, member)) continue;
            raise_value_error(operation + ": bias_params." + role + " " + zq::repr(member) +
                              " is not a value of the protected column " + zq::repr(protected_name) +
                              " (its values: " + listed_values(held) + "), so the " + role +
                              " group would hold no row. Name values the column holds.");
        }
    }
}

// The outcome labels that the selected metrics count by: true_pos_rate needs
// the positive label, true_neg_rate the negative one; accuracy neither.
struct OutcomeLabelUse {
    bool positive = false, negative = false;
};

inline OutcomeLabelUse outcome_labels_used(const std::vector<std::string> &metric_names) {
    OutcomeLabelUse use;
    for (const std::string &name : metric_names) {
        use.positive = use.positive || name == "true_pos_rate";
        use.negative = use.negative || name == "true_neg_rate";
    }
    return use;
}

// A rate among the selected metrics whose outcome label the target does not
// hold, so that it has no value: true_pos_rate counts outcomes by the
// positive label, true_neg_rate by the negative one.
struct RateWithoutLabel {
    std::string metric;
    std::string reason;  // "the positive_outcome_label 1 is not a value of the target ..."
};

// The selected rates of `metric_names` whose label the target of `dataset`
// does not hold; none for a target that is no pandas Series. The labels are
// read from `bias_params` and named in the reason as the caller gave them
// (`positive_name`, `negative_name`: "bias_params.positive_outcome_label",
// or a keyword of the scan).
inline std::vector<RateWithoutLabel> rates_without_their_label(nb::handle dataset, nb::handle bias_params,
                                                               const std::vector<std::string> &metric_names,
                                                               const std::string &positive_name,
                                                               const std::string &negative_name) {
    std::vector<RateWithoutLabel> found;
    OutcomeLabelUse use = outcome_labels_used(metric_names);
    if (!use.positive && !use.negative) return found;
    nb::object held = held_values(dataset.attr("target"));
    if (!held.is_valid()) return found;
    struct Role {
        const char *label, *metric;
        const std::string &name;
        bool used;
    };
    for (const Role &role : {Role{"positive_outcome_label", "true_pos_rate", positive_name, use.positive},
                             Role{"negative_outcome_label", "true_neg_rate", negative_name, use.negative}}) {
        if (!role.used) continue;
        nb::object label = bias_params.attr(role.label);
        if (py_contains(held, label)) continue;
        found.push_back({role.metric, "the " + role.name + " " + zq::repr(label) +
                                          " is not a value of the target " + zq::repr(dataset.attr("target_name")) +
                                          " (its values: " + listed_values(held) + "), and " + role.metric +
                                          " counts outcomes by it"});
    }
    return found;
}

// What the refusal or the warning of a rate without its label goes on to say:
// the rates need two outcome labels, and accuracy runs on any target.
inline std::string rates_need_two_labels(nb::handle dataset, const std::string &positive_name,
                                         const std::string &negative_name) {
    nb::object held = held_values(dataset.attr("target"));
    Py_ssize_t classes = held.is_valid() ? py_len(held) : 0;
    std::string text = " The true-positive and true-negative rates need two outcome labels, a positive and a "
                       "negative class of the target: give " + positive_name + " and " + negative_name +
                       " naming them";
    if (classes > 2)
        text += " (the target has " + std::to_string(classes) +
                " classes: each rate is then the recall of its own class)";
    return text + ". accuracy runs on any target: metric_filter=['accuracy'] scores it alone.";
}

// The nearest-neighbour fairness metrics, which measure distances between
// the rows of the features.
inline bool is_neighbour_metric(const std::string &name) {
    return name == "individual_fairness" || name == "individual_fairness_cf";
}

// The features (of `dataset`'s split `features_part`: "features_validation"
// for the scan, "features" for the root-cause search over every split)
// between whose rows the nearest-neighbour fairness metrics measure no
// distance, each described ("'workclass' (no numbers)", "'age' (missing
// values)") and joined by commas; empty when every column is numeric and
// complete, or for features that are no pandas frame.
inline std::string columns_without_distances(nb::handle dataset, const char *features_part) {
    return primitives::frame_columns_without_distances(nb::getattr(dataset, features_part, nb::none()));
}

// What a refusal or a warning about those columns goes on to say.
inline std::string neighbour_metrics_need_numbers(const std::string &columns) {
    return "individual_fairness and individual_fairness_cf measure distances between complete rows of numbers, "
           "which the feature columns " + columns + " do not hold. Encode text as numbers (one-hot or codes) and "
           "impute or drop missing values to measure them, or leave them out with metric_filter=.";
}

// Refuses a positive outcome label equal to the negative one: every outcome
// would count as both, and a rate of one class be reported as the other's.
inline void require_distinct_outcome_labels(nb::handle positive, nb::handle negative, const std::string &operation,
                                            const std::string &positive_name, const std::string &negative_name) {
    if (!py_eq(positive, negative)) return;
    raise_value_error(operation + ": the " + positive_name + " and " + negative_name + " are both " +
                      zq::repr(positive) + "; they must name two different classes of the target.");
}

}  // namespace zq::scans
