// The three metric lists a step files under its pipeline's name: overall
// values, values per protected group and privileged-minus-unprivileged
// differences, each leaving out the metrics that have no such figure.
#pragma once
#include "core/metrics/metrics.h"
#include "host/host.h"

#include <string>

namespace zq::steps {

inline bool metric_named(nb::handle metric, std::initializer_list<const char *> names) {
    std::string name = nb::cast<std::string>(nb::str(metric.attr("__name__")));
    for (const char *candidate : names)
        if (name == candidate) return true;
    return false;
}

struct MetricLists {
    nb::list computed, protected_values, differences;
};

// Evaluates every metric with the keyword arguments `arguments` (pred, label,
// protected, data and the four outcome and group values) in list order.
inline MetricLists metric_results(nb::handle metrics, nb::dict arguments) {
    MetricLists lists;
    nb::handle metric_diff = metrics::metric_diff_function.get();
    nb::handle metric_protected = metrics::metric_protected_function.get();
    for (nb::handle metric : metrics) {
        nb::dict with_metric = nb::borrow<nb::dict>(arguments.attr("copy")());
        with_metric["metric"] = metric;
        if (!metric_named(metric, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"})) {
            nb::dict entry;
            entry[metric.attr("__name__")] = call_kw(metric, nb::tuple(), arguments).attr("value");
            lists.computed.append(entry);
        }
        if (!metric_named(metric, {"individual_fairness_cf"}))
            lists.protected_values.append(call_kw(metric_protected, nb::tuple(), with_metric));
        if (!metric_named(metric, {"accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf"}))
            lists.differences.append(call_kw(metric_diff, nb::tuple(), with_metric));
    }
    return lists;
}

// The four outcome and group values of a bias-parameter record, by keyword.
inline void add_outcome_arguments(nb::dict arguments, nb::handle bias_params) {
    for (const char *field : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        arguments[field] = bias_params.attr(field);
}

}  // namespace zq::steps
