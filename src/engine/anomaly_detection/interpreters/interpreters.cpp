// Module zorq_quorvel.engine.anomaly_detection.interpreters.interpreters:
// the interpreters that turn test results into readable texts, summaries and
// expectation configurations, and mined association rules into validated
// test configurations.
//
// Texts are built from the interpreter's own str of each value (format where
// a fixed-point form is asked), so they read exactly as the values print.
// The rule logic and the conditional row conditions are evaluated by the data
// library later; both pass the row-filter checker before a record is built.
#include "engine/anomaly_detection/core/rule_utils.h"
#include "engine/anomaly_detection/interpreters/interpreters.h"
#include "engine/entities/test_config/entity_test.h"
#include "host/host.h"
#include "host/pydantic_models.h"

#include "core/algorithms/segment_rules_support.h"
#include "core/datasets/pandas/condition_eval_support.h"
#include "kernels/condition_grammar.h"

#include <cmath>

#include <initializer_list>
#include <string>
#include <vector>

using namespace zq;

namespace {

// Counts accepted rules, not examined ones: a rule below the minima does not use up a place.
const size_t kMaxRuleTests = 9;

// ------------------------------------------------------------ shared helpers

// "".join(str(part) for part in parts)
nb::str concat(std::initializer_list<nb::handle> parts) {
    // Joining accepts texts alone, so each part goes through str first. None reads "None", and a
    // list reads as Python prints it.
    nb::list pieces;
    for (nb::handle part : parts) pieces.append(checked(PyObject_Str(part.ptr())));
    return nb::borrow<nb::str>(checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr())));
}

// With the spec ".2f" the value 12.3456 becomes "12.35".
nb::str fixed(nb::handle value, const char *spec) { return nb::borrow<nb::str>(imp("builtins.format")(value, spec)); }

nb::object get_or(nb::handle mapping, const char *key, nb::handle fallback) {
    // The fallback stands in for an absent key alone. A key that is present with the value None
    // gives None, so callers still test for it.
    return mapping.attr("get")(key, fallback);
}

bool is_map(nb::handle value) { return nb::isinstance<nb::dict>(value); }

nb::object category(const char *member) { return test_config::category_enum.get().attr(member); }

nb::list text_list(std::initializer_list<const char *> items) {
    nb::list out;
    for (const char *item : items) out.append(item);
    return out;
}

// The decision comes first and the text second. The interpretation lists hold such pairs, except
// those of interpret_feature_anomalies, which hold bare texts.
nb::tuple pair(bool decision, nb::handle text) { return nb::make_tuple(nb::bool_(decision), text); }

// The expectation configuration in its usual key order.
nb::dict expectation(nb::handle name, nb::handle type, nb::handle parameters, nb::handle description,
                     nb::handle feature_type, nb::handle category_member, nb::handle version) {
    // The callers choose the name, type, parameters and texts; one dataset, no model and the
    // active flag are fixed here. The univariate and type interpreters hand the map out as it is,
    // while the rule interpreter validates it into an EntityTest.
    nb::dict config;
    config["name"] = name;
    config["type"] = type;
    config["parameters"] = parameters;
    config["description"] = description;
    config["number_of_datasets_required"] = 1;
    config["number_of_models_required"] = 0;
    config["feature_type"] = feature_type;
    config["category"] = category_member;
    config["version"] = version;
    config["active"] = true;
    return config;
}

// The interpretation list and the summary, or the expectations alone.
nb::object interpretation_or_expectations(nb::handle self, nb::handle flag, nb::handle interpretations, nb::handle summary) {
    // With the flag set the caller gets the very list held in self.expectations. The next
    // interpret call assigns a new list instead of clearing this one, so a list handed out earlier
    // stays as it was.
    if (truthy(flag)) return self.attr("expectations");
    return nb::make_tuple(interpretations, summary);
}

void init_expectation_interpreter(nb::handle self, nb::handle data, nb::handle version) {
    // The row count is kept and not the frame, as the expectation interpreters need the frame for
    // nothing else. It is the divisor in outlier_share.
    self.attr("total_data_points") = getitem(data.attr("shape"), 0);
    self.attr("version") = version;
    self.attr("expectations") = nb::list();
}

// Declared ahead because run_base_init calls it before its definition.
void init_base_interpreter(nb::handle self, nb::handle data);

// BaseInterpreter.__init__, for the interpreters that derive from it.
void run_base_init(nb::handle self, nb::handle data) { init_base_interpreter(self, data); }

// ------------------------------------------------------------ base interpreter

void init_base_interpreter(nb::handle self, nb::handle data) {
    // Starts empty, so results can be read before the first interpret call, which then replaces it
    // with the caller's map.
    self.attr("results") = nb::dict();
    self.attr("data") = data;
}

// ------------------------------------------------------------ univariate threshold

nb::object generate_between_expectation(nb::handle self, nb::handle column, nb::handle result, nb::handle mostly) {
    // Builds a range expectation from the two bounds of a test result, whichever test produced
    // them. The caller decides how many rows must comply through mostly.
    nb::object test = get_or(result, "test", nb::str("Univariate Test"));
    nb::object lower = get_or(result, "lower_bound", nb::none());
    nb::object upper = get_or(result, "upper_bound", nb::none());
    // A range open on both sides would test nothing, so there is no expectation. One open side is
    // kept as None: a detected positive-value pattern has the lower bound 0 and no upper bound.
    if (lower.is_none() && upper.is_none()) return nb::none();
    nb::dict parameters;
    parameters["column"] = column;
    parameters["min_value"] = lower;
    parameters["max_value"] = upper;
    // The share of values that must lie in the range for the expectation to hold, from 0 to 1.
    parameters["mostly"] = mostly;
    // Both ends belong to the range. This matches the outlier tests, which do not flag a value
    // that equals a bound.
    parameters["strict_min"] = false;
    parameters["strict_max"] = false;
    nb::str description = concat({nb::str("Expect column '"), column, nb::str("' values to be between "), lower,
                                  nb::str(" and "), upper, nb::str(" based on "), test, nb::str(".")});
    return expectation(nb::str("expect_column_values_to_be_between"), nb::str("zorq_v1"), parameters, description,
                       text_list({"numerical"}), category("GREAT_EXPECTATIONS"), self.attr("version"));
}

void append_if_config(nb::handle self, nb::handle config) {
    // A result without bounds gives None, which must not enter the list of expectations.
    if (!config.is_none()) self.attr("expectations").attr("append")(config);
}

// The outlier share of the constructor frame's rows, as a percentage; a
// frame without rows has no share to speak of (0.0) rather than a division
// by zero.
nb::object outlier_share(nb::handle self, nb::handle count) {
    // Five outliers in a frame of 200 rows give 2.5. The total is the frame's row count, so rows
    // with missing values are part of it.
    nb::object total = self.attr("total_data_points");
    if (py_eq(total, nb::int_(0))) return nb::float_(0.0);
    return (count / total) * nb::int_(100);
}

nb::object interpret_univariate(nb::handle self, nb::handle results, nb::handle min_outlier_percentage,
                                nb::handle mostly_threshold, nb::handle flag) {
    // Both attributes describe the latest call. The expectations are started anew, or those of an
    // earlier call would be returned again.
    self.attr("results") = results;
    self.attr("expectations") = nb::list();
    nb::list interpretations;
    nb::dict summary;
    for (nb::handle item : results.attr("items")()) {
        auto [column, result] = unpack_to<2>(item);
        // An entry that is not a map is passed over and appears neither in the texts nor in the
        // summary.
        if (!is_map(result)) continue;
        nb::object test = get_or(result, "test", nb::str("Univariate Test"));
        // A result that names no kind counts as an anomaly test, which is how the z-score, IQR and
        // MAD results get here.
        nb::object kind = get_or(result, "test_type", nb::str("anomaly"));
        // An anomaly result without outlier_count, or a kind other than the two handled here,
        // gives no text and no summary line.
        if (py_eq(kind, nb::str("anomaly")) && py_contains(result, nb::str("outlier_count"))) {
            nb::object count = getitem(result, nb::str("outlier_count"));
            nb::object share = outlier_share(self, count);
            // The expectation tolerates the share of outliers just found: 2.5 percent gives 0.975.
            // The maximum keeps mostly from going below 0 when the count exceeds the number of
            // rows the interpreter was built with.
            nb::object mostly = imp("builtins.max")(nb::float_(1.0) - share / nb::int_(100), nb::float_(0.0));
            // The comparison includes equality, so with the default minimum of 0.0 a column
            // without outliers also gets an expectation, with mostly at 1.0.
            if (truthy(checked(PyObject_RichCompare(share.ptr(), min_outlier_percentage.ptr(), Py_GE))))
                append_if_config(self, generate_between_expectation(self, column, result, mostly));
            if (py_eq(count, nb::int_(0)))
                interpretations.append(pair(false, concat({nb::str("No outliers detected in column '"), column,
                                                           nb::str("' using "), test, nb::str(".")})));
            else
                interpretations.append(pair(true, concat({count, nb::str(" outliers detected in column '"), column,
                                                          nb::str("' using "), test, nb::str(". This represents "),
                                                          fixed(share, ".2f"), nb::str("% of the total data points.")})));
            // Summary lines are written for anomaly results alone; regularity results leave a text
            // and possibly an expectation. The two lists fall back to empty ones if the test did
            // not supply them.
            nb::dict outliers;
            outliers["outlier_count"] = count;
            outliers["outlier_percentage"] = share;
            outliers["outlier_indices"] = get_or(result, "outlier_indices", nb::list());
            outliers["outlier_values"] = get_or(result, "outlier_values", nb::list());
            summary[column] = outliers;
        } else if (py_eq(kind, nb::str("regularity"))) {
            nb::object detected = get_or(result, "pattern_detected", nb::bool_(false));
            nb::object occurrence = get_or(result, "occurence", nb::float_(0.0));
            // The occurrence is compared once a pattern has been detected. The comparison is
            // strict, so an occurrence of 0.8 does not pass a threshold of 0.8.
            bool holds = truthy(detected) &&
                         truthy(checked(PyObject_RichCompare(occurrence.ptr(), mostly_threshold.ptr(), Py_GT)));
            if (holds) {
                // A proposed regularity is expected of all rows, hence 1.0. A result without
                // bounds, such as that of the missing-values test, adds no expectation here but
                // still gets its text.
                append_if_config(self, generate_between_expectation(self, column, result, nb::float_(1.0)));
                interpretations.append(pair(true, concat({nb::str("Pattern detected in column '"), column,
                                                          nb::str("' using "), test, nb::str(".")})));
            } else {
                interpretations.append(pair(false, concat({nb::str("No clear pattern detected in column '"), column,
                                                           nb::str("' using "), test, nb::str(".")})));
            }
        }
    }
    return interpretation_or_expectations(self, flag, interpretations, summary);
}

// ------------------------------------------------------------ type dominance

nb::dict generate_type_expectation(nb::handle self, nb::handle column, nb::handle dominant_type) {
    // The class name is used as the test result reports it, both in the parameters and in the
    // description.
    nb::dict parameters;
    parameters["column"] = column;
    // a list of type names, as the expectation takes it (a bare text would
    // be read as a sequence of letters)
    nb::list type_list;
    type_list.append(dominant_type);
    parameters["type_list"] = type_list;
    nb::str description = concat({nb::str("Expect column '"), column, nb::str("' to contain values of type '"),
                                  dominant_type, nb::str("' based on Dominant Type Test.")});
    return expectation(nb::str("expect_column_values_to_be_in_type_list"), nb::str("zorq_v1"), parameters, description,
                       text_list({"categorical", "numerical"}), category("GREAT_EXPECTATIONS"), self.attr("version"));
}

nb::object interpret_type_dominance(nb::handle self, nb::handle results, nb::handle mostly_threshold, nb::handle flag) {
    self.attr("results") = results;
    self.attr("expectations") = nb::list();
    nb::list interpretations;
    nb::dict summary;
    for (nb::handle item : results.attr("items")()) {
        auto [column, result] = unpack_to<2>(item);
        nb::object dominant = get_or(result, "dominant_type", nb::none());
        // Percentages run from 0 to 100 while the threshold is a share, so the threshold is
        // multiplied by 100 below: 0.8 is compared as 80. A result without the key counts as 0.
        nb::object percentage = get_or(result, "dominant_type_percentage", nb::int_(0));
        nb::object needed = mostly_threshold * nb::int_(100);
        bool reaches = truthy(checked(PyObject_RichCompare(percentage.ptr(), needed.ptr(), Py_GE)));
        // A threshold of 0 is reached by a percentage of 0 too, so the name is tested as well.
        // Without it an expectation for the type None could be built.
        if (reaches && truthy(dominant)) {
            self.attr("expectations").attr("append")(generate_type_expectation(self, column, dominant));
            interpretations.append(pair(true, concat({nb::str("Column '"), column, nb::str("' has a dominant type '"), dominant,
                                                      nb::str("', representing "), fixed(percentage, ".2f"),
                                                      nb::str("% of the data.")})));
        } else {
            interpretations.append(pair(false, concat({nb::str("Column '"), column,
                                                       nb::str("' has no dominant type exceeding the mostly threshold.")})));
        }
        // Written whether or not the threshold was reached, so the summary covers each column of
        // the results.
        nb::dict line;
        line["dominant_type"] = dominant;
        line["dominant_type_percentage"] = percentage;
        summary[column] = line;
    }
    return interpretation_or_expectations(self, flag, interpretations, summary);
}

// ------------------------------------------------------------ missing values

nb::dict generate_not_null_expectation(nb::handle self, nb::handle column) {
    // The map is filled here and not through expectation(). It has the same ten keys, but the
    // description follows the two required counts instead of preceding them.
    nb::dict parameters;
    parameters["column"] = column;
    nb::dict config;
    config["name"] = "expect_column_values_to_not_be_null";
    config["type"] = "zorq_v1";
    config["parameters"] = parameters;
    config["number_of_datasets_required"] = 1;
    config["number_of_models_required"] = 0;
    config["description"] = "Expect the column values to not be null.";
    config["feature_type"] = text_list({"categorical", "numerical"});
    config["category"] = category("GREAT_EXPECTATIONS");
    config["version"] = self.attr("version");
    config["active"] = true;
    return config;
}

nb::object interpret_missing_values(nb::handle self, nb::handle results, nb::handle flag) {
    self.attr("results") = results;
    self.attr("expectations") = nb::list();
    nb::list interpretations;
    nb::dict summary;
    for (nb::handle item : results.attr("items")()) {
        auto [column, result] = unpack_to<2>(item);
        // The decision rests on this flag alone; the count serves the text and the summary. A
        // result without the flag is treated as incomplete.
        nb::object complete = get_or(result, "no_missing_values", nb::bool_(false));
        nb::object count = get_or(result, "missing_count", nb::int_(0));
        if (truthy(complete)) {
            self.attr("expectations").attr("append")(generate_not_null_expectation(self, column));
            interpretations.append(pair(true, concat({nb::str("Column '"), column, nb::str("' has no missing values.")})));
        } else {
            interpretations.append(
                pair(false, concat({nb::str("Column '"), column, nb::str("' has "), count, nb::str(" missing values.")})));
        }
        nb::dict line;
        line["missing_count"] = count;
        line["no_missing_values"] = complete;
        summary[column] = line;
    }
    return interpretation_or_expectations(self, flag, interpretations, summary);
}

// ------------------------------------------------------------ rules

bool dtype_is(nb::handle feature_dtype, const char *kind) {
    // The value must be a text before it is compared, so another kind of object does not match,
    // whatever its own equality says. Such a feature ends in unsupported_kind.
    return nb::isinstance<nb::str>(feature_dtype) && py_eq(feature_dtype, nb::str(kind));
}

bool is_numeric_kind(nb::handle feature_dtype) { return dtype_is(feature_dtype, "float") || dtype_is(feature_dtype, "int"); }

// Raises ValueError with the kind in its text. As it does not return, the callers can use it as
// their last branch without setting their results.
[[noreturn]] void unsupported_kind(nb::handle feature_dtype) {
    raise_value_error(nb::cast<std::string>(concat({nb::str("Unsupported feature type: "), feature_dtype})));
}

// The feature's name as the pandas condition names it: bare when it is a
// plain name, between backticks otherwise (ValueError for a name that cannot
// be quoted).
kernels::Node feature_column(nb::handle name) {
    // The node is built first, so a name that cannot be quoted is refused before its form is
    // looked at. The node is created with its quoting, which is taken away below for plain names.
    kernels::Node column = trees::rule_column(name);
    const nb::str text = nb::isinstance<nb::str>(name) ? nb::borrow<nb::str>(name) : nb::str(name);
    // isidentifier accepts keywords such as class, which cannot stand bare in an expression, hence
    // the separate keyword test. So age is written bare, while class, a name with a space and a
    // name with non-ASCII letters keep their backticks.
    if (truthy(text.attr("isascii")()) && truthy(text.attr("isidentifier")()) && !truthy(imp("keyword.iskeyword")(text)))
        column.quote = 0;
    return column;
}

// The features' pandas condition: "(name in [values])" for a categorical
// feature, "(name >= min & name <= max)" for a numeric one, joined by " & ",
// written by the condition grammar's printer.
nb::str pandas_condition(nb::handle features) {
    // Two numeric features, age from 18 to 30 and height from 1 to 2, give (age >= 18 & age <= 30)
    // & (height >= 1 & height <= 2). The bounds need no inner brackets, because pandas' query
    // syntax ranks & like and; in plain Python it would bind tighter than the comparisons.
    std::vector<kernels::Node> conditions;
    for (nb::handle feature : features) {
        nb::object kind = feature.attr("dtype");
        nb::object name = feature.attr("name");
        if (dtype_is(kind, "cat")) {
            nb::object categories = feature.attr("categories");
            // Stays empty when the feature has no categories, and the membership is then built
            // over an empty list.
            std::vector<kernels::Node> values;
            if (!categories.is_none())
                for (nb::handle value : categories) values.push_back(rule_text::value_node(value));
            conditions.push_back(kernels::group_node(kernels::membership(feature_column(name), std::move(values), false)));
        } else if (is_numeric_kind(kind)) {
            // Both ends are included, as in the range expectation that
            // create_conditional_expectation builds for the same kind of feature.
            std::vector<kernels::Node> bounds;
            bounds.push_back(kernels::comparison(feature_column(name), ">=", rule_text::value_node(feature.attr("min_val"))));
            bounds.push_back(kernels::comparison(feature_column(name), "<=", rule_text::value_node(feature.attr("max_val"))));
            conditions.push_back(
                kernels::group_node(kernels::joined_node(kernels::NodeKind::AllOf, std::move(bounds), "&")));
        } else {
            unsupported_kind(kind);
        }
    }
    // A single condition is printed by itself and does not go through a joining node.
    std::string text = conditions.size() == 1
                           ? kernels::print_condition(conditions.front())
                           : kernels::print_condition(kernels::joined_node(kernels::NodeKind::AllOf, std::move(conditions), "&"));
    // The length is passed along, so a text with a zero character inside is not cut short.
    return nb::str(text.c_str(), text.size());
}

nb::object generate_test_logic_from_rule(nb::handle self, nb::handle rule) {
    // The two conditions serve the description alone. The expression that is evaluated later comes
    // from rule_to_logical_expression and goes through the checker first, so a change to the
    // wording here does not change what is tested.
    nb::object antecedent = pandas_condition(rule.attr("antecedent"));
    nb::object consequent = pandas_condition(rule.attr("consequent"));
    nb::str description = concat({nb::str("When "), antecedent, nb::str(", expect "), consequent, nb::str(". Confidence: "),
                                  rule.attr("confidence"), nb::str(", Support: "), rule.attr("support"), nb::str(".")});
    // the logic is evaluated by the data library: it must be a plain row filter
    nb::str logic = conditions::checked_condition(nb::str(rule_text::rule_to_logical_expression(rule).c_str()));
    nb::dict parameters;
    parameters["rule_logic"] = logic;
    // One configuration covers the whole rule, both sides included, whereas
    // generate_expectations_from_rule makes one per consequent feature.
    nb::dict config = expectation(nb::str("pandas_logic_test"), nb::str("data_pattern"), parameters, description,
                                  text_list({"categorical", "numerical"}), category("DATA_PATTERNS"), self.attr("version"));
    // The map becomes an EntityTest here, so callers receive the model object and not the map.
    return pyd::validated(test_config::entity_test_class.get(), config);
}

// The first nine rules that reach both minima, each converted; rules past
// the ninth accepted one are not looked at.
nb::list interpret_rules(nb::handle self, nb::handle rules, nb::handle min_support, nb::handle min_fitness) {
    // Rules are taken in the order given and are not sorted here, so the caller's order decides
    // which nine are kept.
    nb::list records;
    for (nb::handle rule : rules) {
        // Tested before the rule is looked at: once nine records exist, the next rule ends the
        // loop.
        if (nb::len(records) >= kMaxRuleTests) break;
        // A rule exactly at a minimum passes. Both minima must be met, and fitness is not read for
        // a rule that fails on support.
        if (!truthy(checked(PyObject_RichCompare(rule.attr("support").ptr(), min_support.ptr(), Py_GE)))) continue;
        if (!truthy(checked(PyObject_RichCompare(rule.attr("fitness").ptr(), min_fitness.ptr(), Py_GE)))) continue;
        // An error while converting one rule is not caught, so it ends the whole call and no
        // records are returned.
        records.append(generate_test_logic_from_rule(self, rule));
    }
    return records;
}

// Turns one consequent feature into an expectation that applies to the rows matching the
// antecedent: a set of permitted values for a categorical feature, a range for a numeric one.
nb::object create_conditional_expectation(nb::handle self, nb::handle feature, nb::handle row_condition, nb::handle rule) {
    nb::object kind = feature.attr("dtype");
    nb::object name = feature.attr("name");
    // the row condition is evaluated by the data library as well
    nb::str checked_row_condition = conditions::checked_condition(row_condition);
    // The parameters carry the checked form of the row condition, while the description quotes it
    // as it was passed in.
    nb::dict parameters;
    nb::object expectation_name, feature_types;
    nb::str values_text;
    if (dtype_is(kind, "cat")) {
        nb::object categories = feature.attr("categories");
        parameters["column"] = name;
        parameters["value_set"] = categories;
        parameters["row_condition"] = checked_row_condition;
        // Tells the expectation library to read row_condition as a pandas query, the syntax that
        // pandas_condition writes.
        parameters["condition_parser"] = "pandas";
        expectation_name = nb::str("expect_column_values_to_be_in_set");
        feature_types = text_list({"categorical"});
        values_text = concat({categories, nb::str("\n")});
    } else if (is_numeric_kind(kind)) {
        parameters["column"] = name;
        parameters["min_value"] = feature.attr("min_val");
        parameters["max_value"] = feature.attr("max_val");
        // Both ends belong to the range, in line with the >= and <= that pandas_condition writes
        // for numeric features.
        parameters["strict_min"] = false;
        parameters["strict_max"] = false;
        parameters["row_condition"] = checked_row_condition;
        parameters["condition_parser"] = "pandas";
        expectation_name = nb::str("expect_column_values_to_be_between");
        feature_types = text_list({"numerical"});
        values_text = concat({nb::str("min-> "), feature.attr("min_val"), nb::str(", max-> "), feature.attr("max_val"), nb::str(" \n")});
    } else {
        // Does not return, so the name, the feature types and the values text are set whenever the
        // code below is reached.
        unsupported_kind(kind);
    }
    nb::str description = concat({nb::str("When "), row_condition, nb::str(", expect "), name,
                                  nb::str(" to satisfy the condition. Condition -> value_set: "), values_text,
                                  nb::str("Confidence: "), rule.attr("confidence"), nb::str(", Support: "),
                                  rule.attr("support"), nb::str(".")});
    nb::dict config = expectation(expectation_name, nb::str("zorq_v1"), parameters, description, feature_types,
                                  category("GREAT_EXPECTATIONS"), self.attr("version"));
    // As in generate_test_logic_from_rule, the finished map is validated into an EntityTest before
    // it is handed out.
    return pyd::validated(test_config::entity_test_class.get(), config);
}

nb::list generate_expectations_from_rule(nb::handle self, nb::handle rule) {
    // Built once, since it depends on the antecedent alone. A rule with two antecedent and three
    // consequent features gives three records that share this condition.
    nb::object row_condition = pandas_condition(rule.attr("antecedent"));
    nb::list records;
    for (nb::handle feature : rule.attr("consequent"))
        records.append(create_conditional_expectation(self, feature, row_condition, rule));
    return records;
}

void init_rule_interpreter(nb::handle self, nb::handle data, nb::handle version) {
    // data may be None for this interpreter, so its shape is not read here, unlike in
    // init_expectation_interpreter.
    run_base_init(self, data);
    self.attr("version") = version;
}

// ------------------------------------------------------------ numeric and date ranges

nb::tuple interpret_numeric_ranges(nb::handle self, nb::handle results) {
    self.attr("results") = results;
    nb::list interpretations;
    nb::dict summary;
    for (nb::handle item : results.attr("items")()) {
        auto [column, result] = unpack_to<2>(item);
        if (!is_map(result)) continue;
        // The presence of this key decides the branch, whatever its value. A result that has it is
        // not examined for a minimum or maximum.
        if (py_contains(result, nb::str("all_positive"))) {
            nb::object positive = getitem(result, nb::str("all_positive"));
            nb::dict line;
            line["all_positive"] = positive;
            // The summary holds a reference to this map, so the recommendation added below shows
            // up in it too. A column that is not all positive keeps a line without a
            // recommendation and gets no text.
            summary[column] = line;
            if (truthy(positive)) {
                line["recommendation"] = ">0";
                interpretations.append(pair(true, concat({nb::str("All values in column '"), column,
                                                          nb::str("' are positive. Consider using a cutoff threshold of >0.")})));
            }
            continue;
        }
        nb::object lowest = get_or(result, "min_value", nb::none());
        nb::object highest = get_or(result, "max_value", nb::none());
        nb::dict line;
        nb::str text;
        // Both ends are required. A result with just one of them is treated like a result with
        // none and gets the default range.
        if (!lowest.is_none() && !highest.is_none()) {
            text = concat({nb::str("Values in column '"), column, nb::str("' are within the range ["), lowest, nb::str(", "),
                           highest, nb::str("]. Consider filtering out values outside this range or setting new bounds if appropriate.")});
            line["min_value"] = lowest;
            line["max_value"] = highest;
            line["recommendation"] = concat({nb::str("["), lowest, nb::str(", "), highest, nb::str("]")});
        } else {
            text = concat({nb::str("No 'all_positive' attribute or explicit min/max range found for column '"), column,
                           nb::str("'. Assuming default range of (-10, 10). Consider validating or setting specific range bounds.")});
            // These limits are fixed defaults and not measured on the column; the text tells the
            // reader so.
            line["min_value"] = -10;
            line["max_value"] = 10;
            line["recommendation"] = "[-10, 10]";
        }
        summary[column] = line;
        interpretations.append(pair(true, text));
    }
    return nb::make_tuple(interpretations, summary);
}

// Leaves out the time of day: a stamp of 2020-01-31 14:30 reads "2020-01-31".
nb::str calendar_date(nb::handle stamp) { return nb::borrow<nb::str>(checked(PyObject_Str(stamp.attr("date")().ptr()))); }

nb::tuple interpret_date_ranges(nb::handle self, nb::handle results) {
    self.attr("results") = results;
    nb::list interpretations;
    nb::dict summary;
    for (nb::handle item : results.attr("items")()) {
        auto [column, result] = unpack_to<2>(item);
        // Results of other tests are passed over when they carry no outlier values, and they get
        // no summary line.
        if (!is_map(result) || !py_contains(result, nb::str("outlier_values"))) continue;
        nb::object values = getitem(result, nb::str("outlier_values"));
        nb::object count = nb::int_(py_len(values));
        // Going through a set drops repeated dates but gives no fixed order. The count above is
        // taken before this step, so two equal dates and a third one give a count of 3 and two
        // unique values.
        nb::list unique = nb::list(nb::set(values));
        // The median and the bounds are read without a fallback: a result that has outlier values
        // but lacks one of these keys raises KeyError.
        nb::object median = getitem(result, nb::str("median_date"));
        nb::object lower = getitem(result, nb::str("lower_bound"));
        nb::object upper = getitem(result, nb::str("upper_bound"));
        nb::dict line;
        line["outlier_count"] = count;
        line["unique_outlier_values"] = unique;
        line["median_date"] = median;
        line["lower_bound"] = lower;
        line["upper_bound"] = upper;
        summary[column] = line;
        // The short dates are for the texts; the summary above keeps the full stamps.
        nb::str lower_date = calendar_date(lower), upper_date = calendar_date(upper);
        if (py_eq(count, nb::int_(0)))
            interpretations.append(pair(false, concat({nb::str("No date outliers detected in column '"), column,
                                                       nb::str("' within the range of "), lower_date, nb::str(" to "),
                                                       upper_date, nb::str(".")})));
        else
            interpretations.append(pair(
                true, concat({count, nb::str(" date outliers detected in column '"), column, nb::str("' outside the range of "),
                              lower_date, nb::str(" to "), upper_date, nb::str(". Unique outlier values: "), unique,
                              nb::str(". Consider adding a filter to exclude these dates or investigate why these dates are present.")})));
    }
    return nb::make_tuple(interpretations, summary);
}

// ------------------------------------------------------------ correlation

bool present(nb::handle value) { return !value.is_none() && truthy(value); }

nb::tuple interpret_correlations(nb::handle self, nb::handle results, nb::handle target, nb::handle input_features) {
    self.attr("results") = results;
    nb::list interpretations, high;
    nb::dict summary;
    // The list is put into the summary before it is filled, and both names refer to the same
    // object, so the lines appended below appear there. Without warnings the summary holds an
    // empty list.
    summary["high_correlations"] = high;
    for (nb::handle pair_entry : getitem(results, nb::str("correlations"))) {
        // The correlation test has already decided which pairs are high and marked them; the value
        // is not compared with a limit here.
        if (!truthy(getitem(pair_entry, nb::str("warning")))) continue;
        std::vector<nb::object> columns = unpack(getitem(pair_entry, nb::str("columns")), 2);
        nb::object first = columns[0], second = columns[1];
        nb::object value = getitem(pair_entry, nb::str("correlation_value"));
        // A value of 0.98765 is shown as 0.988, while the summary keeps it unrounded.
        nb::str text = concat({nb::str("Warning: High correlation detected between '"), first, nb::str("' and '"), second,
                               nb::str("' (Correlation: "), fixed(value, ".3f"), nb::str(").")});
        // Redundancy is tried first and excludes the leakage advice: if both columns are input
        // features, the target is not looked at. An empty feature list counts as not given.
        if (present(input_features) && py_contains(input_features, first) && py_contains(input_features, second)) {
            text = concat({text, nb::str(" Consider removing one of these features ("), first, nb::str(" or "), second,
                           nb::str(") from the input features to avoid redundancy.")});
        } else if (present(target) && (py_eq(first, target) || py_eq(second, target))) {
            // The partner of the target is the column that the leakage advice names.
            nb::object other = py_eq(second, target) ? first : second;
            text = concat({text, nb::str(" Check for potential data leakage as '"), target,
                           nb::str("' (target variable) is highly correlated with "), other, nb::str(".")});
        }
        interpretations.append(pair(true, text));
        nb::dict line;
        line["features"] = nb::make_tuple(first, second);
        line["correlation_value"] = value;
        line["interpretation"] = text;
        high.append(line);
    }
    return nb::make_tuple(interpretations, summary);
}

// This interpreter has no common base and keeps no frame, so the results map is its whole state.
void init_correlation_interpreter(nb::handle self) { self.attr("results") = nb::dict(); }

// ------------------------------------------------------------ feature anomalies

bool is_sequence_value(nb::handle value) { return nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value); }

// A value as a group: the items of a list or group, else a one-member group.
nb::tuple as_group(nb::handle value) {
    // Tuples are made because they can serve as dictionary keys, which lists cannot. The list [5,
    // 2] becomes (5, 2) and the number 5 becomes (5,). A text is not split: "abc" becomes
    // ("abc",).
    if (is_sequence_value(value)) return nb::tuple(value);
    return nb::make_tuple(value);
}

// The number an outlier value stands for: its first item when it is a list
// or a group, else the value itself.
nb::object number_of(nb::handle value) { return is_sequence_value(value) ? getitem(value, 0) : nb::borrow(value); }

// Distinct groups in order of first appearance.
nb::list distinct_groups(nb::handle values) {
    // The dictionary serves as an ordered set, since its keys keep the order of insertion. For the
    // values 5, [5], 7 the result is (5,), (7,), because a bare value and a one-item list form the
    // same group.
    nb::dict seen;
    for (nb::handle value : values) {
        nb::tuple group = as_group(value);
        if (!py_contains(seen, group)) seen[group] = nb::none();
    }
    return nb::list(seen);
}

// The identifier of the first outlier value whose number equals `extreme`.
nb::object identifier_of(nb::handle values, nb::handle indices, nb::handle extreme) {
    // values and indices run in parallel, so a position found in one is valid in the other. For
    // the values 9, 3, 9 with the rows a, b, c the extreme 9 gives a. A search without a match
    // ends in IndexError.
    Py_ssize_t position = 0;
    for (nb::handle value : values) {
        if (py_eq(number_of(value), extreme)) return getitem(indices, position);
        ++position;
    }
    raise(nb::handle(PyExc_IndexError), "list index out of range");
}

// The two lists need not have the same length: for a feature that is not numeric, values holds
// distinct groups while indices holds the rows as the detector gave them.
struct FeatureOutliers {
    nb::object values;
    nb::object indices;
};

// For a numeric feature, the smallest and the largest outlier with their
// row identifiers; for any other, the distinct groups and the given rows.
FeatureOutliers extreme_outliers(nb::handle column, nb::handle values, nb::handle indices, nb::handle groups) {
    // The test for an empty list is needed for numeric columns too, as the loop below would leave
    // smallest and largest unset.
    if (!truthy(imp("pandas.api.types.is_numeric_dtype")(column)) || nb::len(groups) == 0)
        return {nb::borrow(groups), nb::borrow(indices)};
    nb::object smallest, largest;
    for (nb::handle group : groups) {
        nb::object number = getitem(group, 0);
        // An unset object marks the first group, which becomes both extremes, so no starting
        // number is needed.
        if (!smallest.is_valid()) {
            smallest = number;
            largest = number;
            continue;
        }
        // Strict comparisons keep the earlier of two equal numbers.
        if (truthy(checked(PyObject_RichCompare(number.ptr(), smallest.ptr(), Py_LT)))) smallest = number;
        if (truthy(checked(PyObject_RichCompare(number.ptr(), largest.ptr(), Py_GT)))) largest = number;
    }
    nb::list extreme_values, extreme_indices;
    // The groups (4,), (9,), (1,) give (1,) and (9,). Of a group with several items the first
    // alone is kept. A single group fills both places and names its row twice.
    extreme_values.append(nb::make_tuple(smallest));
    extreme_values.append(nb::make_tuple(largest));
    // The search runs over the values as given and not over the distinct groups, because only the
    // former line up with the row identifiers.
    extreme_indices.append(identifier_of(values, indices, smallest));
    extreme_indices.append(identifier_of(values, indices, largest));
    return {extreme_values, extreme_indices};
}

void init_feature_anomaly_interpreter(nb::handle self, nb::handle data) {
    run_base_init(self, data);
    self.attr("total_data_points") = getitem(data.attr("shape"), 0);
}

nb::tuple interpret_feature_anomalies(nb::handle self, nb::handle results) {
    self.attr("results") = results;
    nb::list interpretations;
    nb::dict analysis;
    nb::object data = self.attr("data");
    // The constructor reads the frame's shape, so None here means that the attribute was replaced
    // afterwards.
    if (data.is_none()) raise_value_error("No data available to interpret.");
    for (nb::handle item : results.attr("items")()) {
        auto [feature, result] = unpack_to<2>(item);
        if (!is_map(result)) continue;
        // The count is taken from the detector and not recomputed, so it includes repeated values
        // that distinct_groups merges below.
        nb::object count = get_or(result, "outlier_count", nb::int_(0));
        nb::object values = get_or(result, "outlier_values", nb::list());
        nb::object indices = get_or(result, "outlier_indices", nb::list());
        nb::list groups = distinct_groups(values);
        nb::object column = getitem(data, feature);
        // every distinct value flagged: the flags say nothing about this feature
        if (py_eq(nb::int_(nb::len(groups)), column.attr("nunique")())) continue;
        FeatureOutliers outliers = extreme_outliers(column, values, indices, groups);
        if (truthy(checked(PyObject_RichCompare(count.ptr(), nb::int_(0).ptr(), Py_GT))))
            interpretations.append(concat({nb::str("Feature '"), feature, nb::str("' has "), count,
                                           nb::str(" outliers. Extreme outlier values: "), outliers.values, nb::str(".")}));
        else
            interpretations.append(concat({nb::str("No outliers detected for feature '"), feature, nb::str("'.")}));
        // For a numeric feature these lists hold the two extremes whatever the count says: a count
        // of 12 stands beside the smallest and the largest value.
        nb::dict line;
        line["outlier_count"] = count;
        line["outlier_values"] = outliers.values;
        line["outlier_indices"] = outliers.indices;
        analysis[feature] = line;
    }
    return nb::make_tuple(interpretations, analysis);
}

// ------------------------------------------------------------ binding

const char *kFrame = "pd.DataFrame";
const char *kResults = "Dict[str, Any]";

nb::object def_base_interpreter(nb::module_ &m) {
    ClassNs ns(m, "BaseInterpreter", "Common state of the interpreters: the last results and an optional frame.");
    // The frame is optional here, which lets the numeric and date range interpreters start without
    // one.
    ns.method("__init__", Sig().self().at("data", "Optional[pd.DataFrame]", nb::none()), &init_base_interpreter);
    return ns.make_abc(nb::make_tuple(imp("abc.ABC")));
}

nb::object def_rule_interpreter(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "RuleInterpreter", "Turns mined association rules into validated data-pattern test configurations.");
    ns.method("__init__", Sig().self().at("data", "Optional[pd.DataFrame]", nb::none()).at("version", "str", nb::str("2.0.0")),
              &init_rule_interpreter);
    ns.method("interpret", Sig().self().at("rules", "List[Rule]").a("min_support", nb::float_(0.1)).a("min_fitness", nb::float_(0.1)).returns("List[EntityTest]"),
              &interpret_rules);
    ns.method("generate_test_logic_from_rule", Sig().self().at("rule", "Rule").returns("EntityTest"),
              &generate_test_logic_from_rule);
    // Reachable by name from Python; interpret does not use it and builds its records through
    // generate_test_logic_from_rule.
    ns.method("_generate_expectations_from_rule", Sig().self().at("rule", "Rule").returns("List[EntityTest]"),
              &generate_expectations_from_rule);
    // Named after the antecedent, but the conversion does not depend on the side:
    // generate_test_logic_from_rule uses the same function for the consequent.
    ns.method("_parse_antecedent_to_pandas_condition", Sig().self().at("antecedent", "list").returns("str"),
              [](nb::handle, nb::handle antecedent) { return pandas_condition(antecedent); });
    ns.method("_create_conditional_expectation",
              Sig().self().a("consequent_feature").at("row_condition", "str").at("rule", "Rule").returns("EntityTest"),
              &create_conditional_expectation);
    return ns.make_abc(nb::make_tuple(base));
}

nb::object def_numeric_range_interpreter(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "NumericRangeInterpreter",
               "DEPRECATED -> To be replaced by UnivariateThresholdInterpreter. Recommends a cut-off or a range per column.");
    // The constructor takes no frame and passes None on, because interpret_numeric_ranges works
    // from the results alone.
    ns.method("__init__", Sig().self(), [](nb::handle self) { run_base_init(self, nb::none()); });
    ns.method("interpret", Sig().self().at("results", kResults).returns("Tuple[list, dict]"),
              &interpret_numeric_ranges);
    return ns.make_abc(nb::make_tuple(base));
}

nb::object def_univariate_threshold_interpreter(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "UnivariateThresholdInterpreter", "Texts, outlier summaries and range expectations from univariate test results.");
    ns.method("__init__", Sig().self().at("data", kFrame).at("version", "str", nb::str("2.0.0")),
              &init_expectation_interpreter);
    ns.method("interpret",
              Sig().self().at("results", kResults).at("min_outlier_percentage", "float", nb::float_(0.0))
                  .at("mostly_threshold", "float", nb::float_(0.8)).at("return_expectations_only", "bool", nb::bool_(false)),
              &interpret_univariate);
    // interpret_univariate calls the C++ function directly and not through this method, so an
    // override in a Python subclass does not change what interpret builds. The same holds for the
    // generating methods of the type and missing-values interpreters.
    ns.method("_generate_expectation", Sig().self().at("column", "str").at("result", kResults).at("mostly", "float").returns("Optional[Dict[str, Any]]"),
              &generate_between_expectation);
    return ns.make_abc(nb::make_tuple(base));
}

nb::object def_type_dominance_interpreter(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "TypeDominanceInterpreter", "Texts and type expectations from dominant-type results.");
    ns.method("__init__", Sig().self().at("data", kFrame).at("version", "str", nb::str("2.0.0")),
              &init_expectation_interpreter);
    ns.method("interpret",
              Sig().self().at("results", kResults).at("mostly_threshold", "float", nb::float_(0.8)).at("return_expectations_only", "bool", nb::bool_(false)),
              &interpret_type_dominance);
    ns.method("_generate_type_expectation", Sig().self().at("column", "str").at("dominant_type", "str").returns(kResults),
              &generate_type_expectation);
    return ns.make_abc(nb::make_tuple(base));
}

nb::object def_date_range_interpreter(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "DateRangeInterpreter",
               "NOT BEING USED -> need to integrate dates within expectations. Reports dates outside the range around the median date.");
    // As for numeric ranges, the bounds and the median come with the results, so no frame is asked
    // for.
    ns.method("__init__", Sig().self(), [](nb::handle self) { run_base_init(self, nb::none()); });
    ns.method("interpret", Sig().self().at("results", kResults).returns("Tuple[list, dict]"), &interpret_date_ranges);
    return ns.make_abc(nb::make_tuple(base));
}

nb::object def_correlation_interpreter(nb::module_ &m) {
    ClassNs ns(m, "CorrelationInterpreter", "Warnings with redundancy and leakage advice for highly correlated column pairs.");
    ns.method("__init__", Sig().self(), &init_correlation_interpreter);
    ns.method("interpret",
              Sig().self().at("results", kResults).at("target_variable", "Optional[str]", nb::none()).at("input_features", "Optional[list]", nb::none()),
              &interpret_correlations);
    // Made without a base list, unlike the other interpreters, so it is not an instance of
    // BaseInterpreter.
    return ns.make();
}

nb::object def_feature_anomaly_interpreter(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "MultivariateFeatureAnomalyInterpreter", "Per-feature summaries of the rows the feature anomaly detectors flagged.");
    // The frame is required: interpret reads each feature's column to learn its dtype and its
    // number of distinct values.
    ns.method("__init__", Sig().self().at("data", kFrame), &init_feature_anomaly_interpreter);
    ns.method("interpret", Sig().self().at("results", kResults).returns("Tuple[list, dict]"),
              &interpret_feature_anomalies);
    return ns.make_abc(nb::make_tuple(base));
}

nb::object def_missing_values_interpreter(nb::module_ &m, nb::handle base) {
    ClassNs ns(m, "MissingValuesInterpreter", "Texts and not-null expectations from missing-values results.");
    ns.method("__init__", Sig().self().at("data", kFrame).at("version", "str", nb::str("2.0.0")),
              &init_expectation_interpreter);
    ns.method("interpret", Sig().self().at("results", kResults).at("return_expectations_only", "bool", nb::bool_(false)),
              &interpret_missing_values);
    ns.method("_generate_missing_values_expectation", Sig().self().at("column", "str").returns(kResults),
              &generate_not_null_expectation);
    return ns.make_abc(nb::make_tuple(base));
}

}  // namespace

ZQ_MODULE(init_engine_anomaly_detection_interpreters_interpreters,
          "zorq_quorvel.engine.anomaly_detection.interpreters.interpreters") {
    m.attr("pd") = imp("pandas");
    m.attr("Category") = test_config::category_enum.get();
    m.attr("EntityTest") = test_config::entity_test_class.get();
    m.attr("rule_to_logical_expression") = rule_text::rule_to_logical_expression_function.get();
    // Created first, because the other classes, apart from the correlation interpreter, take it as
    // their base.
    nb::object base = def_base_interpreter(m);
    interpretation::base_interpreter_class.define(m, base);
    interpretation::rule_interpreter_class.define(m, def_rule_interpreter(m, base));
    interpretation::numeric_range_interpreter_class.define(m, def_numeric_range_interpreter(m, base));
    interpretation::univariate_threshold_interpreter_class.define(m, def_univariate_threshold_interpreter(m, base));
    interpretation::type_dominance_interpreter_class.define(m, def_type_dominance_interpreter(m, base));
    interpretation::date_range_interpreter_class.define(m, def_date_range_interpreter(m, base));
    interpretation::correlation_interpreter_class.define(m, def_correlation_interpreter(m));
    interpretation::feature_anomaly_interpreter_class.define(m, def_feature_anomaly_interpreter(m, base));
    // Set as a plain module attribute, while the interpreters above are registered through the
    // define call of their class objects.
    m.attr("MissingValuesInterpreter") = def_missing_values_interpreter(m, base);
}
