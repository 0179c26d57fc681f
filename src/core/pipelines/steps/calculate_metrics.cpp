// Module zorq_quorvel.core.pipelines.steps.calculate_metrics: the model's
// metrics on one split of a bias dataset, overall, per protected group and as
// privileged-minus-unprivileged differences, filed under the pipeline's name.
#include "core/metrics/accuracy/metrics.h"
#include "core/pipelines/steps/calculate_metrics.h"
#include "core/pipelines/steps/metric_results_support.h"
#include "core/pipelines/steps/execute_signatures_support.h"

using namespace zq;

namespace {

// Keeps the arguments as given, without checks or copies, so a missing input shows up only when
// execute runs. The C++ parameter is protected_values because protected is a keyword; the Python
// attribute is still "protected".
void init_calculate_metrics_step(nb::handle self, nb::handle x, nb::handle pred, nb::handle label, nb::handle protected_values,
                                 nb::handle bias_params, nb::handle metrics) {
    nb::setattr(self, "metrics", metrics);
    nb::setattr(self, "x", x);
    nb::setattr(self, "pred", pred);
    nb::setattr(self, "label", label);
    nb::setattr(self, "protected", protected_values);
    nb::setattr(self, "bias_params", bias_params);
}

// Gathers predictions, labels, protected values and features into one keyword dict, has
// metric_results measure each configured metric on it, and files the three resulting lists in the
// store.
void execute_calculate_metrics(nb::handle self, nb::handle log, nb::handle pipeline) {
    // predictions are made once and kept, so a second run measures the same ones
    if (self.attr("pred").is_none()) nb::setattr(self, "pred", pipeline.attr("model").attr("predict")(self.attr("x")));
    nb::dict arguments;
    arguments["pred"] = self.attr("pred");
    arguments["label"] = self.attr("label");
    arguments["protected"] = self.attr("protected");
    arguments["data"] = self.attr("x");
    steps::add_outcome_arguments(arguments, self.attr("bias_params"));
    steps::MetricLists lists = steps::metric_results(self.attr("metrics"), arguments);

    // The three maps must already exist in the store, since only an entry is assigned. The
    // pipeline's name is the key, so a second run under the same name replaces the first run's
    // lists.
    nb::object store = pipeline.attr("store");
    nb::object name = pipeline.attr("name");
    store.attr("computed_metrics")[name] = lists.computed;
    store.attr("protected_metrics")[name] = lists.protected_values;
    store.attr("diff_metrics")[name] = lists.differences;
    log.attr("info")("Computed metrics for the initial dataset");
}

// ------------------------------------------------------------ binding

void def_calculate_metrics_step(ClassNs &step, nb::handle default_metrics) {
    step.method("__init__",
                Sig().self().a("x", nb::none()).a("pred", nb::none()).a("label", nb::none()).a("protected", nb::none())
                    .a("bias_params", nb::none()).at("metrics", "List", nb::borrow(default_metrics)),
                &init_calculate_metrics_step);
    // The signature accepts further keyword arguments, which arrive as the trailing dict; the
    // lambda takes that dict and drops it.
    step.method("execute", steps::execute_signature(), [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
        execute_calculate_metrics(self, log, pipeline);
    });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_calculate_metrics, "zorq_quorvel.core.pipelines.steps.calculate_metrics") {
    // Step has to be imported before the class is made, because it is read back from the module as
    // the base class.
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    // one default list, made once and shared by every step built without metrics
    nb::list default_metrics;
    // A step built without metrics reports the true positive rate alone.
    default_metrics.append(metrics::true_pos_rate_function.get());
    ClassNs step(m, "CalculateMetricsStep");
    def_calculate_metrics_step(step, default_metrics);
    steps::calculate_metrics_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
}
