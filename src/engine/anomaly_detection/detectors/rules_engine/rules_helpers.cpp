// Module zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_helpers:
// post-processing of mined association rules -- dropping duplicates, rules
// that a broader rule covers, and rules that a shorter rule with at least the
// same confidence makes redundant. Every function returns a new list and
// changes none of its arguments; errors of attribute lookups and comparisons
// reach the caller.
#include "engine/anomaly_detection/detectors/rules_engine/rules_helpers.h"
#include "host/host.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace zq;

namespace {

// Both bounds present and not None on the feature.
bool has_bounds(nb::handle feature) {
    if (!nb::hasattr(feature, "min_val") || !nb::hasattr(feature, "max_val")) return false;
    return !feature.attr("min_val").is_none() && !feature.attr("max_val").is_none();
}

bool py_less(nb::handle left, nb::handle right) {
    int outcome = PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_LT);
    if (outcome < 0) throw nb::python_error();
    return outcome == 1;
}

// Features paired by position, up to the shorter list; a pair with bounds on
// both sides fails when the first range does not cover the second.
bool is_antecedent_broader(nb::handle first_features, nb::handle second_features) {
    nb::list first = nb::list(first_features), second = nb::list(second_features);
    size_t pairs = std::min(nb::len(first), nb::len(second));
    for (size_t position = 0; position < pairs; ++position) {
        nb::object wide = first[position], narrow = second[position];
        if (!has_bounds(wide) || !has_bounds(narrow)) continue;
        if (py_gt(wide.attr("min_val"), narrow.attr("min_val"))) return false;
        if (py_less(wide.attr("max_val"), narrow.attr("max_val"))) return false;
    }
    return true;
}

bool is_consequent_broader(nb::handle first_features, nb::handle second_features) {
    return is_antecedent_broader(first_features, second_features);
}

bool is_rule_broader(nb::handle first, nb::handle second) {
    if (!is_antecedent_broader(first.attr("antecedent"), second.attr("antecedent"))) return false;
    return is_consequent_broader(first.attr("consequent"), second.attr("consequent"));
}

// The first of every group of rules with equal antecedent and consequent.
nb::list clean_rules(nb::handle rules) {
    nb::list kept;
    for (nb::handle rule : rules) {
        bool duplicate = false;
        for (nb::handle earlier : kept) {
            if (py_eq(rule.attr("antecedent"), earlier.attr("antecedent")) &&
                py_eq(rule.attr("consequent"), earlier.attr("consequent"))) {
                duplicate = true;
                break;
            }
        }
        if (!duplicate) kept.append(rule);
    }
    return kept;
}

// The rules that no other rule of the list is broader than (two rules broader
// than each other both stay).
nb::list consolidate_broader_rules(nb::handle rules) {
    nb::list all_rules = nb::list(rules), kept;
    size_t count = nb::len(all_rules);
    for (size_t position = 0; position < count; ++position) {
        nb::object rule = all_rules[position];
        bool covered = false;
        for (size_t other_position = 0; other_position < count; ++other_position) {
            if (other_position == position) continue;
            nb::object other = all_rules[other_position];
            if (is_rule_broader(rule, other)) continue;
            if (is_rule_broader(other, rule)) {
                covered = true;
                break;
            }
        }
        if (!covered) kept.append(rule);
    }
    return kept;
}

// Whether every feature of `shorter` has the display form of a feature of
// `longer`.
bool antecedent_within(nb::handle shorter, nb::handle longer) {
    nb::set forms;
    for (nb::handle feature : longer) forms.add(nb::str(feature));
    for (nb::handle feature : shorter)
        if (!py_contains(forms, nb::str(feature))) return false;
    return true;
}

// Rules by antecedent length (stable), keeping a rule unless a kept rule has
// the same consequent, an antecedent within the rule's, and a confidence at
// least as high.
nb::list prune_redundant_rules(nb::handle rules) {
    std::vector<nb::object> ordered;
    std::vector<Py_ssize_t> lengths;
    for (nb::handle rule : rules) {
        ordered.push_back(nb::borrow(rule));
        lengths.push_back(py_len(rule.attr("antecedent")));
    }
    std::vector<size_t> order(ordered.size());
    for (size_t position = 0; position < order.size(); ++position) order[position] = position;
    std::stable_sort(order.begin(), order.end(), [&](size_t left, size_t right) { return lengths[left] < lengths[right]; });
    nb::list kept;
    for (size_t position : order) {
        const nb::object &rule = ordered[position];
        bool redundant = false;
        for (nb::handle earlier : kept) {
            if (py_eq(earlier.attr("consequent"), rule.attr("consequent")) &&
                antecedent_within(earlier.attr("antecedent"), rule.attr("antecedent")) &&
                truthy(checked(PyObject_RichCompare(earlier.attr("confidence").ptr(), rule.attr("confidence").ptr(), Py_GE)))) {
                redundant = true;
                break;
            }
        }
        if (!redundant) kept.append(rule);
    }
    return kept;
}

void def_rule_filters(nb::module_ &m) {
    m.attr("clean_rules") = fn(m, "clean_rules", Sig().at("rules", "list[Rule]").returns("list[Rule]"), &clean_rules,
                               {"", "", "Drop rules whose antecedent and consequent repeat an earlier rule's."});
    m.attr("consolidate_broader_rules") =
        fn(m, "consolidate_broader_rules", Sig().at("rules", "list[Rule]").returns("list[Rule]"),
           &consolidate_broader_rules,
           {"", "", "Drop rules that another rule of the list is broader than."});
    m.attr("prune_redundant_rules") =
        fn(m, "prune_redundant_rules", Sig().at("rules", "list[Rule]").returns("list[Rule]"), &prune_redundant_rules,
           {"", "", "Drop rules that a shorter rule with the same consequent and no lower confidence covers."});
}

void def_breadth_tests(nb::module_ &m) {
    m.attr("is_rule_broader") = fn(m, "is_rule_broader", Sig().at("rule1", "Rule").at("rule2", "Rule").returns("bool"),
                                   &is_rule_broader);
    m.attr("is_antecedent_broader") =
        fn(m, "is_antecedent_broader", Sig().at("antecedent1", "list[Feature]").at("antecedent2", "list[Feature]").returns("bool"),
           &is_antecedent_broader);
    m.attr("is_consequent_broader") =
        fn(m, "is_consequent_broader", Sig().at("consequent1", "list[Feature]").at("consequent2", "list[Feature]").returns("bool"),
           &is_consequent_broader);
}

}  // namespace

namespace zq::rule_filters {

nb::list clean_rules(nb::handle rules) { return ::clean_rules(rules); }
nb::list consolidate_broader_rules(nb::handle rules) { return ::consolidate_broader_rules(rules); }

}  // namespace zq::rule_filters

ZQ_MODULE(init_engine_anomaly_detection_detectors_rules_engine_rules_helpers,
          "zorq_quorvel.engine.anomaly_detection.detectors.rules_engine.rules_helpers") {
    def_rule_filters(m);
    def_breadth_tests(m);
}
