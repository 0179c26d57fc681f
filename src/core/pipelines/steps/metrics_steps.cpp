// Module zorq_quorvel.core.pipelines.steps.metrics_steps: the model measured
// on the latest repaired dataset, and the change of its predictions against a
// baseline pipeline's.
#include "core/metrics/metrics.h"
#include "core/pipelines/steps/metrics_steps.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_inputs_support.h"
#include "core/pipelines/steps/step_records_support.h"

#include <string>

using namespace zq;

namespace {

// Metrics are recognised by their __name__, not by identity. A wrapper that does not carry the
// name over falls outside the exclusion lists and is treated like an ordinary metric.
bool name_in(nb::handle metric, std::initializer_list<const char *> names) {
    std::string name = nb::cast<std::string>(nb::str(metric.attr("__name__")));
    for (const char *candidate : names)
        if (name == candidate) return true;
    return false;
}

// ------------------------------------------------------------ repaired metrics

void init_repaired_metrics_step(nb::handle self, nb::handle index, nb::handle identifier, nb::handle pred,
                                nb::handle step_metrics) {
    nb::setattr(self, "repaired_dataset_index", index);
    nb::setattr(self, "repaired_dataset_id", identifier);
    nb::setattr(self, "pred", pred);
    nb::setattr(self, "step_metrics", step_metrics);
}

// The pipeline's metrics, joined by the step's own, each metric once.
nb::object metric_list(nb::handle self, nb::handle pipeline) {
    nb::object own = self.attr("step_metrics");
    nb::object metrics = pipeline.attr("metrics");
    // Without metrics of its own the step returns the pipeline's object itself, in its order and
    // not as a copy, so callers should just read it.
    if (!truthy(own)) return metrics;
    nb::handle as_list = imp("builtins.list");
    // Metrics a, b joined with b, c give three entries. The sets need hashable metrics and do not
    // keep an order, so the result lists may come out in a different order from the pipeline's
    // metrics.
    return as_list(imp("builtins.set")(metrics).attr("union")(own));
}

// {metric name: value}, the shape every reader of `computed_metrics` expects.
nb::dict named_value(nb::handle metric, nb::handle result) {
    nb::dict entry;
    entry[metric.attr("__name__")] = result.attr("value");
    return entry;
}

void execute_repaired_metrics(nb::handle self, nb::handle log, nb::handle pipeline) {
    const char *missing = " There is no repaired dataset available for CalculateRepairedMetricsStep";
    nb::object store = pipeline.attr("store");
    nb::object repaired;
    try {
        repaired = store.attr("repaired_datasets");
    } catch (nb::python_error &error) {
        // A store without repaired datasets is an expected state that is logged and ends the step;
        // other errors are raised again.
        if (!error.matches(PyExc_AttributeError)) throw;
        steps::log_error_with(log, missing, error);
        return;
    }
    // The step's index and identifier settings play their part in this choice, which is why the
    // step object is handed over. Without a dataset the step ends and the metric maps stay
    // untouched.
    nb::object dataset = steps::chosen_repaired_dataset(self, log, repaired, missing);
    if (dataset.is_none()) return;
    // Predictions given to the constructor take precedence. Otherwise they are computed here and
    // kept on the step, so executing the same step object again reuses them. The pipeline's model
    // is called directly, without fitted_model, so it has to be fitted already.
    if (self.attr("pred").is_none())
        nb::setattr(self, "pred", pipeline.attr("model").attr("predict")(dataset.attr("features_validation")));

    nb::object params = store.attr("bias_params");
    // The keys are the keyword names under which each metric receives its input, so they have to
    // match the metrics' parameter names.
    nb::dict arguments;
    arguments["pred"] = self.attr("pred");
    arguments["label"] = dataset.attr("target_validation");
    arguments["protected"] = dataset.attr("protected_validation");
    arguments["data"] = dataset.attr("features_validation");
    for (const char *field : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        arguments[field] = params.attr(field);

    // The three lists are filtered independently and can differ in length. For accuracy and
    // equal_opportunity, computed holds accuracy, protected_values holds both and differences
    // holds equal_opportunity, so entries must not be matched by position across lists.
    nb::list computed, differences, protected_values;
    nb::handle metric_diff = metrics::metric_diff_function.get();
    nb::handle metric_protected = metrics::metric_protected_function.get();
    for (nb::handle metric : metric_list(self, pipeline)) {
        // The helper functions take the metric as an extra keyword, while the metric itself is
        // called with the plain arguments. Adding the key to a copy keeps it out of those direct
        // calls.
        nb::dict with_metric = nb::borrow<nb::dict>(arguments.attr("copy")());
        with_metric["metric"] = metric;
        // These three get no overall value but still appear in the other two lists, per group and
        // as a difference.
        if (!name_in(metric, {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"}))
            computed.append(named_value(metric, call_kw(metric, nb::tuple(), arguments)));
        // The first three are measured per group without a difference, while
        // individual_fairness_cf is left with its overall value alone.
        if (!name_in(metric, {"accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf"}))
            differences.append(call_kw(metric_diff, nb::tuple(), with_metric));
        if (!name_in(metric, {"individual_fairness_cf"}))
            protected_values.append(call_kw(metric_protected, nb::tuple(), with_metric));
    }
    nb::object name = pipeline.attr("name");
    // Results are filed under the pipeline's name, so running again under that name replaces the
    // earlier lists. The three maps have to exist in the store beforehand.
    store.attr("computed_metrics")[name] = computed;
    store.attr("diff_metrics")[name] = differences;
    store.attr("protected_metrics")[name] = protected_values;
    log.attr("info")("Computed metrics for the repaired dataset");
}

// ------------------------------------------------------------ change statistics

void init_change_stats_step(nb::handle self, nb::handle baseline, nb::handle metrics) {
    nb::setattr(self, "baseline_pipeline", baseline);
    // None and an empty list both lead to the default, so the step has at least one comparison to
    // run.
    if (truthy(metrics)) {
        nb::setattr(self, "metrics", metrics);
        return;
    }
    nb::list defaults;
    defaults.append(metrics::predictions_changed_function.get());
    nb::setattr(self, "metrics", defaults);
}

void execute_change_stats(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object final_dataset;
    try {
        // The last repaired dataset is the final state. An empty list raises IndexError, which is
        // logged below, whereas a store without the attribute raises to the caller.
        final_dataset = getitem(store.attr("repaired_datasets"), -1);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_IndexError)) throw;
        steps::log_error_with(log, "There are no repaired datasets to compare to the initial dataset", error);
        return;
    }
    nb::object final_model = steps::fitted_model(log, pipeline, final_dataset, "Fitting model on the repaired dataset",
                                                 "The pipeline does not have an available model", steps::UnmarkedModel::fit);
    if (final_model.is_none()) return;
    // The final predictions are taken before the baseline model is looked up or fitted. If both
    // pipelines share one model object, fitting it for the baseline afterwards cannot change them.
    nb::object final_predictions = final_model.attr("predict")(final_dataset.attr("features_validation"));

    nb::object baseline = self.attr("baseline_pipeline");
    nb::object initial_dataset;
    try {
        // A step created without a baseline holds None here, and reading its store also raises
        // AttributeError, so that case ends with the same log message as a baseline without a
        // dataset.
        initial_dataset = baseline.attr("store").attr("dataset");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        steps::log_error_with(log, "There is no dataset available for the baseline pipeline", error);
        return;
    }
    // a pipeline that refits a shared model keeps a copy of it as it stood
    // before, so the baseline is not predicted by the refitted model
    nb::object initial_model = store.attr("get")("baseline_model", nb::none());
    // The stored copy takes precedence; the baseline pipeline's own model is looked up, and fitted
    // if need be, when there is no copy.
    if (initial_model.is_none())
        initial_model = steps::fitted_model(log, baseline, initial_dataset, "Fitting model on the baseline pipeline dataset",
                                            "There is no model available for the baseline pipeline", steps::UnmarkedModel::fit);
    if (initial_model.is_none()) return;
    nb::object initial_predictions = initial_model.attr("predict")(initial_dataset.attr("features_validation"));
    // Unlike a missing dataset or model, which is logged, a length mismatch is raised. With 200
    // baseline predictions and 180 final ones, there is no row by row pairing to compare.
    if (py_len(initial_predictions) != py_len(final_predictions))
        raise(PyExc_IndexError,
              "The length of the array with model predictions for the baseline pipeline validation dataset is "
              "different than the length of the array with model predictions for the pipeline validation dataset. "
              "The two arrays with predictions cannot be compared");

    // Both sets of predictions are read with this pipeline's outcome labels, so the baseline has
    // to use the same label values for the comparison to mean anything.
    nb::object params = store.attr("bias_params");
    for (nb::handle comparison : self.attr("metrics")) {
        nb::object result = kw_call(comparison, {},
                                    {{"predi", initial_predictions},
                                     {"predf", final_predictions},
                                     {"positive_outcome_label", params.attr("positive_outcome_label")},
                                     {"negative_outcome_label", params.attr("negative_outcome_label")}});
        // Every result is written to the same attribute. With several metrics the store ends up
        // holding the last one, while the log shows each of them.
        nb::setattr(store, "compared_pred_metrics", result);
        log.attr("info")(nb::str("Compare pipeline predictions") + nb::str(result));
    }
}

// ------------------------------------------------------------ binding

void def_repaired_metrics_step(ClassNs &step) {
    step.method("__init__",
                Sig().self().a("repaired_dataset_index", nb::none()).a("repaired_dataset_id", nb::none()).a("pred", nb::none())
                    .a("step_metrics", nb::none()),
                &init_repaired_metrics_step);
    // Extra keyword arguments arrive as the final dictionary and are ignored, which lets callers
    // pass options meant for other steps.
    step.method("execute", steps::execute_signature(), [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
        execute_repaired_metrics(self, log, pipeline);
    });
}

void def_change_stats_step(ClassNs &step) {
    // Both arguments are optional at construction. The baseline is first needed in execute, and
    // missing metrics are replaced in init_change_stats_step.
    step.method("__init__", Sig().self().a("baseline_pipeline", nb::none()).a("metrics", nb::none()),
                &init_change_stats_step);
    step.method("execute", steps::execute_signature(), [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
        execute_change_stats(self, log, pipeline);
    });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_metrics_steps, "zorq_quorvel.core.pipelines.steps.metrics_steps") {
    // Step is imported into the module first because both classes take it from there as their
    // base.
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    nb::object bases = nb::make_tuple(m.attr("Step"));
    ClassNs repaired(m, "CalculateRepairedMetricsStep");
    def_repaired_metrics_step(repaired);
    steps::repaired_metrics_step_class.define(m, repaired.make_abc(bases));
    ClassNs change(m, "CalculatePipelineChangeStatsStep",
                   "Summarise changes in predictions for the validation dataset between a baseline pipeline and a "
                   "pipeline with a repaired dataset.");
    def_change_stats_step(change);
    steps::change_stats_step_class.define(m, change.make_abc(bases));
}
