// Module zorq_quorvel.core.pipelines.steps.fit_segment: fits and measures the
// model inside every labelled segment, giving the per-segment bias values the
// ranking of biased segments works from.
#include "core/datasets/split_positions_support.h"
#include "core/metrics/metrics.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/models/model.h"
#include "core/pipelines/steps/fit_segment.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "host/arrays.h"

using namespace zq;

namespace {

// None and an empty fit_metrics are treated alike: both give a list holding only accuracy. That
// list is made anew for each step, so steps do not share it.
void init_fit_segment_step(nb::handle self, nb::handle model, nb::handle fit_metrics, nb::handle bias_metric,
                           nb::handle train_model_segment) {
    nb::setattr(self, "model", model);
    if (truthy(fit_metrics)) {
        nb::setattr(self, "fit_metrics", fit_metrics);
    } else {
        nb::list defaults;
        defaults.append(metrics::accuracy_function.get());
        nb::setattr(self, "fit_metrics", defaults);
    }
    nb::setattr(self, "bias_metric", bias_metric);
    nb::setattr(self, "train_model_segment", train_model_segment);
}

// The per-segment results of one run, written only when not empty.
struct SegmentResults {
    // The dicts are keyed by segment label and filled while a segment is being evaluated, so a
    // label listed in failed can still have entries from the part that succeeded.
    nb::dict data, fit_metrics, bias_metrics, bias_segment, bias_protected;
    nb::list failed;
};

// Rows of `values` (an array) at `positions` (a tuple of integers).
nb::object rows_at(nb::handle values, nb::handle positions) {
    // The conversion matters twice. A tuple used directly would index by axis, so (0, 2) would
    // mean row 0, column 2 instead of rows 0 and 2. The explicit integer type keeps an empty tuple
    // usable, since numpy would otherwise make it a float array, which cannot index.
    return getitem(values, imp("numpy.asarray")(positions, imp("numpy.intp")));
}

// The metric entry of a metric_protected / metric_diff map.
nb::object group_figure(nb::handle comparison, nb::handle metric, nb::dict arguments) {
    // Works on a copy so that the added "metric" entry does not reach the caller's dict, which is
    // passed on to the metrics themselves. The comparison returns a map keyed by metric name, from
    // which the one figure is taken.
    nb::dict with_metric = nb::borrow<nb::dict>(arguments.attr("copy")());
    with_metric["metric"] = metric;
    return call_kw(comparison, nb::tuple(), with_metric)[metric.attr("__name__")];
}

// The rows the model is asked about: the array rows, or, for a model that
// answers from a table of stored predictions, the same rows of the split's
// frame, so that they are looked up by column name (the stored table may
// hold more columns than the dataset's features, such as an id or the
// protected attribute).
nb::object rows_to_predict(nb::handle x_valid, nb::handle segment_frame, nb::handle validation) {
    if (segment_frame.is_none()) return nb::borrow(x_valid);
    // iloc selects by position, so the frame's own index labels play no part.
    return getitem(segment_frame.attr("iloc"), imp("numpy.asarray")(validation, imp("numpy.intp")));
}

// Expects features, target, protected values and frame already narrowed to the segment, because
// the validation positions count from the segment's first row, not from the split's. Predicts once
// and measures every metric on those same predictions.
void evaluate_segment(nb::handle self, nb::handle label, nb::handle training, nb::handle validation,
                      nb::handle features, nb::handle segment_frame, nb::handle target, nb::handle protected_values,
                      nb::handle params, SegmentResults &results) {
    nb::object x_valid = rows_at(features, validation);
    nb::object predictions = self.attr("model").attr("predict")(rows_to_predict(x_valid, segment_frame, validation));
    // Filed before any metric runs, so the predictions remain available if a metric raises. The
    // stored positions are relative to the segment.
    results.data[label] = nb::make_tuple(training, validation, predictions);

    nb::dict arguments;
    arguments["pred"] = predictions;
    arguments["label"] = rows_at(target, validation);
    arguments["protected"] = rows_at(protected_values, validation);
    arguments["data"] = x_valid;
    for (const char *field : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        arguments[field] = params.attr(field);
    nb::handle metric_protected = metrics::metric_protected_function.get();
    nb::handle metric_diff = metrics::metric_diff_function.get();

    // The dict is filed first and filled afterwards; both names refer to the same Python object,
    // so the entries added below appear in the results. Each entry pairs the metric's value on all
    // validation rows with its per-group figure.
    nb::dict fits;
    results.fit_metrics[label] = fits;
    for (nb::handle metric : self.attr("fit_metrics"))
        fits[metric.attr("__name__")] = nb::make_tuple(call_kw(metric, nb::tuple(), arguments).attr("value"),
                                                       group_figure(metric_protected, metric, arguments));
    // The bias metric is recorded three ways: its value on the segment's validation rows, the
    // difference between groups, and the figure per group.
    nb::object bias = self.attr("bias_metric");
    results.bias_segment[label] = call_kw(bias, nb::tuple(), arguments).attr("value");
    results.bias_metrics[label] = group_figure(metric_diff, bias, arguments);
    results.bias_protected[label] = group_figure(metric_protected, bias, arguments);
}

// Handles one segment: narrows the data by the mask, splits the rows, optionally trains on the
// training part, then evaluates on the validation part. Ordinary failures are recorded under the
// label, so one bad segment does not stop the others.
void fit_segment(nb::handle self, nb::handle log, nb::handle label, nb::handle mask, nb::handle features,
                 nb::handle feature_frame, nb::handle target, nb::handle protected_values, nb::handle params,
                 SegmentResults &results) {
    nb::object segment_features = getitem(features, mask);
    // flatnonzero turns the mask into row positions, for example [false, true, true] into [1, 2].
    // They keep the order of the masked array, so one validation position means the same row in
    // the frame and in the arrays.
    nb::object segment_frame = feature_frame.is_none()
                                   ? nb::none()
                                   : getitem(feature_frame.attr("iloc"), imp("numpy.flatnonzero")(mask));
    nb::object segment_target = getitem(target, mask);
    nb::object segment_protected = getitem(protected_values, mask);
    nb::list shares;
    for (double share : {0.7, 0.3, 0.0}) shares.append(nb::float_(share));
    nb::object split;
    try {
        split = datasets::split_row_positions(segment_features, shares, nb::int_(4));
    } catch (nb::python_error &error) {
        // A ValueError from the split marks the segment as failed and skips it; any other error
        // ends the whole run.
        if (!error.matches(PyExc_ValueError)) throw;
        results.failed.append(label);
        return;
    }
    // (training, validation, testing) positions; the testing share is empty
    auto [training, validation, testing] = unpack_to<3>(split);
    // The same model object is fitted again for each segment, so a segment has to be evaluated
    // before the next one is trained. With the flag off, every segment is measured with the model
    // as execute_fit_segment left it.
    if (truthy(self.attr("train_model_segment"))) {
        try {
            self.attr("model").attr("fit")(rows_at(segment_features, training), rows_at(segment_target, training));
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_Exception)) throw;
            results.failed.append(label);
        }
    }
    try {
        evaluate_segment(self, label, training, validation, segment_features, segment_frame, segment_target,
                         segment_protected, params, results);
    } catch (nb::python_error &error) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still end the
        // run. For the rest, the exception object goes to the logger as exc_info, which adds its
        // traceback to the log.
        if (!error.matches(PyExc_Exception)) throw;
        nb::object value = nb::borrow(error.value());
        kw_call(log.attr("error"), {nb::str("Failed to calculate failed_fit_segment_labels")}, {{"exc_info", value}});
        results.failed.append(label);
    }
}

void execute_fit_segment(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object store = pipeline.attr("store");
    nb::object dataset = store.attr("dataset");
    nb::object model = self.attr("model");
    // An unfitted model is first fitted on the whole training split, whatever train_model_segment
    // says. The attribute is read without a default, so the model must have model_fitted.
    if (model.attr("model_fitted").is_none()) {
        model.attr("fit")(arrays::plain_numpy(dataset.attr("features_training")), arrays::plain_numpy(dataset.attr("target_training")));
        models::mark_fitted_on_training_split(model);
    }
    // With no training rows, the validation split is used instead. Features, target and protected
    // values all follow this one choice, and the segment masks must have been made for the same
    // split, or rows and masks would not line up.
    bool training = py_gt(dataset.attr("number_of_training_samples"), nb::int_(0));
    nb::object source_frame = dataset.attr(training ? "features_training" : "features_validation");
    nb::object features = arrays::plain_numpy(source_frame);
    // Rows go to the model as a frame only if it is a precalculated model and the features really
    // are a DataFrame; in other cases feature_frame stays None and array rows are used.
    bool by_name = zq::isinstance(model, models::precalculated_model_class.get()) &&
                   zq::isinstance(source_frame, imp("pandas.DataFrame"));
    nb::object feature_frame = by_name ? source_frame : nb::none();
    nb::object target = arrays::plain_numpy(dataset.attr(training ? "target_training" : "target_validation"));
    nb::object protected_values = arrays::plain_numpy(dataset.attr(training ? "protected_training" : "protected_validation"));
    nb::object masks = store.attr("segment_masks");
    nb::object params = store.attr("bias_params");

    SegmentResults results;
    // Forcing the mask to booleans makes it select rows. Left as integers, [0, 1, 1] would fetch
    // rows 0, 1 and 1 instead of rows 1 and 2.
    for (nb::handle label : masks)
        fit_segment(self, log, label, imp("numpy.asarray")(masks[label], imp("builtins.bool")), features, feature_frame,
                    target, protected_values, params, results);

    std::pair<const char *, nb::handle> written[] = {
        {"segment_data", results.data},
        {"segment_fit_metrics", results.fit_metrics},
        {"segment_bias_metrics", results.bias_metrics},
        {"failed_fit_segment_labels", results.failed},
        {"segment_bias_metrics_segment", results.bias_segment},
        {"segment_bias_metrics_protected", results.bias_protected}};
    // An empty result leaves its store attribute as it was, so readers must allow for a missing
    // one: after a first run without failures, failed_fit_segment_labels is not set.
    for (const auto &[key, value] : written)
        if (py_len(value) > 0) nb::setattr(store, key, value);
}

// ------------------------------------------------------------ binding

void def_fit_segment_step(ClassNs &step, nb::handle default_bias_metric) {
    step.method("__init__",
                Sig().self().a("model").a("fit_metrics", nb::none()).a("bias_metric", nb::borrow(default_bias_metric))
                    .a("train_model_segment", nb::bool_(false)),
                &init_fit_segment_step);
    // The strict signature has no further keyword arguments, so the function is bound directly,
    // without a lambda to drop them.
    step.method("execute", steps::strict_execute_signature(),
                &execute_fit_segment);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_fit_segment, "zorq_quorvel.core.pipelines.steps.fit_segment") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    ClassNs step(m, "FitSegmentStep",
                 "Fits the model to every segment of the training data. fit_metrics evaluate how well it fits each "
                 "segment; the bias metric encodes the fairness definition used to rank segments; train_model_segment "
                 "chooses between training on each segment and training once on the whole training data.");
    // The true positive rate is the bias metric unless the caller names another.
    def_fit_segment_step(step, metrics::true_pos_rate_function.get());
    steps::fit_segment_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
}
