// Module zorq_quorvel.core.metrics.accuracy.metrics: the accuracy family
// (accuracy and the true positive and true negative rates) with its registry,
// handler table and decorators.
#include "core/metrics/accuracy/metrics.h"
#include "core/metrics/family.h"

using namespace zq;
using namespace zq::metrics;

namespace {

const FamilyNames NAMES = {
    "AccuracyMetric", "Accuracy Metric dataclass storing name and value.", "ACCURACY_METRICS_REGISTRY",
    "List[Callable[..., AccuracyMetric]]", "__ACCURACY_METRIC_HANDLER_REGISTRY", "proxy_accuracy_metric",
    "register_accuracy_metric", "accuracy_metric", "reset_accuracy_metric_registry", "ACCURACY_METRICS",
};

// The share of positions where prediction and label are equal, NaN when empty.
nb::object accuracy(nb::handle pred, nb::handle label, nb::dict) {
    nb::object asarray = imp("numpy.asarray");
    nb::object match = equal(asarray(pred), asarray(label));
    if (py_len(match) > 0) return nb::float_(imp("numpy.mean")(match));
    return nan();
}

// Correct predictions over the rows whose label is `outcome_label`, NaN when
// there are none: the recall of that class.
nb::object class_rate(nb::handle pred, nb::handle label, nb::handle outcome_label) {
    nb::object asarray = imp("numpy.asarray"), sum = imp("numpy.sum");
    nb::object pred_array = asarray(pred), label_array = asarray(label);
    nb::object of_class = equal(label_array, outcome_label);
    nb::object correct = sum(both(equal(pred_array, label_array), of_class));
    nb::object all = sum(of_class);
    if (!py_eq(all, nb::int_(0))) return nb::float_(divide(correct, all));
    return nan();
}

nb::object true_pos_rate(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::dict) {
    return class_rate(pred, label, positive_outcome_label);
}

nb::object true_neg_rate(nb::handle pred, nb::handle label, nb::handle negative_outcome_label, nb::dict) {
    return class_rate(pred, label, negative_outcome_label);
}

// A metric: its body under the family's dispatch, under its record decorator.
template <class F>
void def_metric(nb::module_ &m, nb::handle dispatch, const char *name, Sig sig, F &&body) {
    nb::object inner = fn(m, name, std::move(sig), std::forward<F>(body));
    m.attr(name) = m.attr(NAMES.record_decorator)(dispatch(inner));
}

void def_metrics(nb::module_ &m) {
    accuracy_handler_lookup.define(m, m.attr("get_proxy_metric_handler"));
    nb::object dispatch = bind_shared_dispatch(m);
    m.attr("_with_accuracy_handler") = dispatch;
    def_metric(m, dispatch, "accuracy", Sig().at("pred", "T").at("label", "T").stars("kwargs").returns("float"),
               accuracy);
    accuracy_function.define(m, m.attr("accuracy"));
    def_metric(m, dispatch, "true_pos_rate",
               Sig().at("pred", "T").at("label", "T").at("positive_outcome_label", "Optional[object]", nb::none())
                   .stars("kwargs").returns("float"),
               true_pos_rate);
    true_pos_rate_function.define(m, m.attr("true_pos_rate"));
    def_metric(m, dispatch, "true_neg_rate",
               Sig().at("pred", "T").at("label", "T").at("negative_outcome_label", "Optional[object]", nb::none())
                   .stars("kwargs").returns("float"),
               true_neg_rate);
    true_neg_rate_function.define(m, m.attr("true_neg_rate"));
}

}  // namespace

ZQ_MODULE(init_core_metrics_accuracy_metrics, "zorq_quorvel.core.metrics.accuracy.metrics") {
    def_family(m, NAMES, def_metrics);
}
