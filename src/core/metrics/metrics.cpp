// Module zorq_quorvel.core.metrics.metrics: a metric evaluated on the privileged
// and the unprivileged group of a protected attribute (as a difference or side
// by side), and the count of predictions that changed outcome.
#include "core/metrics/metrics.h"
#include "core/metrics/family_support.h"
#include "core/calculation_handlers.h"

using namespace zq;
using namespace zq::metrics;

namespace {

const char *COUNTERFACTUAL_FAIRNESS = "individual_fairness_cf";

// The inputs of one group evaluation.
struct GroupInputs {
    nb::handle metric, pred, label, protected_values, data, positive_outcome_label, negative_outcome_label;
};

// The metric's value on the rows whose protected value is in `group`.
nb::object group_value(const GroupInputs &in, nb::handle group) {
    nb::object mask = imp("numpy.isin")(in.protected_values, group);
    nb::dict kwargs;
    // column names (the column form) pass on as they are, with the group's rows of data
    kwargs["pred"] = PyUnicode_Check(in.pred.ptr()) ? nb::borrow(in.pred) : getitem(in.pred, mask);
    kwargs["label"] = PyUnicode_Check(in.label.ptr()) ? nb::borrow(in.label) : getitem(in.label, mask);
    if (!in.data.is_none()) kwargs["data"] = getitem(in.data, mask);
    kwargs["positive_outcome_label"] = in.positive_outcome_label;
    kwargs["negative_outcome_label"] = in.negative_outcome_label;
    return call_kw(in.metric, nb::tuple(), kwargs).attr("value");
}

// An argument of the column form (a column name of `data`, as the Spark
// back end takes it) as that column's values; values as they are.
nb::object column_form(const char *metric, const char *argument, nb::handle value, nb::handle data) {
    nb::dict frame;
    frame["data"] = data;
    return values_or_column(metric, argument, value, frame);
}

nb::dict single_entry(nb::handle key, nb::handle value) {
    nb::dict out;
    out[key] = value;
    return out;
}

// The metric on the privileged rows minus the metric on the unprivileged
// rows; a back end registered for the exact type of `data` takes over.
nb::dict metric_diff(nb::handle metric, nb::handle pred, nb::handle label, nb::handle protected_values,
                     nb::handle data, nb::handle privileged, nb::handle unprivileged,
                     nb::handle positive_outcome_label, nb::handle negative_outcome_label, nb::tuple args,
                     nb::dict kwargs) {
    nb::object name = metric.attr("__name__");
    if (py_eq(name, nb::str(COUNTERFACTUAL_FAIRNESS))) return single_entry(name, nan());
    nb::object handler = calculation::get_calculation_handler(nb::str("metric_diff"), type_of(data));
    if (!handler.is_none()) {
        nb::dict call = nb::borrow<nb::dict>(kwargs.attr("copy")());
        call["metric"] = metric;
        call["pred"] = pred;
        call["label"] = label;
        call["protected"] = protected_values;
        call["data"] = data;
        call["privileged"] = privileged;
        call["unprivileged"] = unprivileged;
        call["positive_outcome_label"] = positive_outcome_label;
        call["negative_outcome_label"] = negative_outcome_label;
        return single_entry(name, call_kw(handler, args, call));
    }
    // names of pred and label are checked here and read by the metric from each group's rows
    column_form("metric_diff", "pred", pred, data);
    column_form("metric_diff", "label", label, data);
    nb::object group_values = column_form("metric_diff", "protected", protected_values, data);
    GroupInputs in{metric, pred, label, group_values, data, positive_outcome_label, negative_outcome_label};
    nb::object privileged_value = group_value(in, privileged);
    nb::object unprivileged_value = group_value(in, unprivileged);
    // A plain difference: an unprivileged value of 0 is a result like any other.
    return single_entry(name, minus(privileged_value, unprivileged_value));
}

nb::dict metric_protected(nb::handle metric, nb::handle pred, nb::handle label, nb::handle protected_values,
                          nb::handle data, nb::handle privileged, nb::handle unprivileged,
                          nb::handle positive_outcome_label, nb::handle negative_outcome_label, nb::tuple, nb::dict) {
    nb::object name = metric.attr("__name__");
    if (py_eq(name, nb::str(COUNTERFACTUAL_FAIRNESS)))
        return single_entry(name, nb::make_tuple("privileged", nan(), "unprivileged", nan()));
    // names of pred and label are checked here and read by the metric from each group's rows
    column_form("metric_protected", "pred", pred, data);
    column_form("metric_protected", "label", label, data);
    nb::object group_values = column_form("metric_protected", "protected", protected_values, data);
    GroupInputs in{metric, pred, label, group_values, data, positive_outcome_label, negative_outcome_label};
    nb::object privileged_value = group_value(in, privileged);
    nb::object unprivileged_value = group_value(in, unprivileged);
    return single_entry(name, nb::make_tuple("privileged", privileged_value, "unprivileged", unprivileged_value));
}

// sum(flags), the built-in count of true elements.
nb::object count(nb::handle flags) { return imp("builtins.sum")(flags); }

nb::dict predictions_changed(nb::handle initial, nb::handle final_predictions, nb::handle positive_outcome_label,
                             nb::handle negative_outcome_label) {
    nb::object initial_positive = equal(initial, positive_outcome_label);
    nb::object initial_negative = equal(initial, negative_outcome_label);
    nb::object final_positive = equal(final_predictions, positive_outcome_label);
    nb::object final_negative = equal(final_predictions, negative_outcome_label);
    nb::object positive_changed = count(both(initial_positive, final_negative));
    nb::object negative_changed = count(both(initial_negative, final_positive));
    nb::dict out;
    out["pos_outcome_changed"] = positive_changed;
    out["neg_outcome_changed"] = negative_changed;
    out["all_outcome_changed"] = checked(PyNumber_Add(positive_changed.ptr(), negative_changed.ptr()));
    out["count_all_pos_changed"] = minus(count(final_positive), count(initial_positive));
    out["count_all_neg_changed"] = minus(count(final_negative), count(initial_negative));
    return out;
}

// The nine group parameters; `metric` required or defaulting to None.
Sig group_sig(bool metric_required) {
    Sig sig;
    if (metric_required)
        sig.a("metric");
    else
        sig.a("metric", nb::none());
    for (const char *name : {"pred", "label", "protected", "data", "privileged", "unprivileged",
                             "positive_outcome_label", "negative_outcome_label"})
        sig.a(name, nb::none());
    return sig.star("args").stars("kwargs").returns("dict");
}

void def_group_comparisons(nb::module_ &m) {
    metrics::metric_diff_function.define(m, fn(m, "metric_diff", group_sig(false), metric_diff));
    metrics::metric_protected_function.define(m, fn(m, "metric_protected", group_sig(true), metric_protected));
}

void def_prediction_changes(nb::module_ &m) {
    metrics::predictions_changed_function.define(m, fn(
        m, "predictions_changed",
        Sig().a("predi").a("predf").a("positive_outcome_label").a("negative_outcome_label"), predictions_changed));
}

}  // namespace

ZQ_MODULE(init_core_metrics_metrics, "zorq_quorvel.core.metrics.metrics") {
    m.attr("T") = imp("typing.TypeVar")("T");
    def_group_comparisons(m);
    def_prediction_changes(m);
}
