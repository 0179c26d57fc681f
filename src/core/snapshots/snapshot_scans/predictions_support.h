// The inputs of the accuracy and bias scans: the validation data, the
// predictions (the dataset's own, a back end's, or the snapshot model's) and
// the validation target, obtained once per scan.
#pragma once

#include "core/calculation_handlers.h"
#include "host/host.h"

#include <string>

namespace zq::scans {

struct MetricInputs {
    nb::object data, predictions, target;
};

inline bool model_is_fitted(nb::handle model) { return truthy(nb::getattr(model, "isfitted", nb::bool_(true))); }

// Fits the model on the training split when it holds no fitted model yet.
inline void fit_if_unfitted(nb::handle model, nb::handle dataset) {
    if (!model_is_fitted(model)) model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
}

// The predictions of the snapshot's model for the validation data. A model
// that was never fitted is fitted on the training split first, so a snapshot
// made from data and an unfitted model can be scanned.
inline nb::object model_predictions(nb::handle snapshot, nb::handle validation_data) {
    nb::object dataset = snapshot.attr("dataset");
    nb::object model = snapshot.attr("model");
    fit_if_unfitted(model, dataset);
    nb::object predictions = model.attr("predict")(validation_data);
    if (!predictions.is_none()) return predictions;
    fit_if_unfitted(model, dataset);
    return model.attr("predict")(validation_data);
}

// The model's name for a message: its label, else its class.
inline std::string model_named(nb::handle model) {
    nb::object label = nb::getattr(model, "model_label", nb::none());
    return label.is_none() ? zq::str(model.type().attr("__name__")) : zq::repr(label);
}

// Refuses a snapshot model that wraps a scikit-learn regressor where the
// classification metrics of `operation` are asked: its predictions are
// numbers, which those metrics would compare with class labels and score 0
// without a word. An object that is no scikit-learn estimator is judged by
// its predictions instead (refuse_unlabelled_predictions).
inline void require_classifier(nb::handle snapshot, const std::string &operation) {
    nb::object model = snapshot.attr("model");
    if (model.is_none()) return;
    nb::object estimator = nb::getattr(model, "model_fitted", nb::none());
    if (estimator.is_none()) estimator = nb::getattr(model, "model_architecture", nb::none());
    if (estimator.is_none() || !zq::isinstance(estimator, imp("sklearn.base.BaseEstimator"))) return;
    if (!truthy(imp("sklearn.base.is_regressor")(estimator))) return;
    raise_value_error(operation + "(): the model " + model_named(model) + " wraps " +
                      zq::str(estimator.type().attr("__name__")) +
                      ", a regressor: its predictions are numbers, not class labels, and the metrics of this scan "
                      "(accuracy, true positive and negative rates and the like) compare class labels. Use a "
                      "classifier for this scan.");
}

// Refuses predictions of the snapshot's model that are not class labels:
// floating-point values with a fractional part (a regression output or a
// probability), which the classification metrics would score as wrong labels.
inline void refuse_unlabelled_predictions(nb::handle model, nb::handle predictions) {
    nb::object np = imp("numpy");
    nb::object values = np.attr("asarray")(predictions);
    if (nb::cast<std::string>(values.attr("dtype").attr("kind")) != "f") return;
    nb::object finite = getitem(values, np.attr("isfinite")(values));
    nb::object fractional = getitem(finite, finite.attr("__ne__")(np.attr("round")(finite)));
    if (py_len(fractional) == 0) return;
    raise_value_error("The predictions of the model " + model_named(model) +
                      " are not class labels (they hold values such as " + zq::str(getitem(fractional, 0)) +
                      "), and the metrics of this scan compare class labels. Use a classifier whose predict "
                      "method returns labels.");
}

// `keep_data`: the data handed to the metrics is the validation data also on
// the model's path (the bias metrics need it); otherwise it is None there.
inline MetricInputs metric_inputs(nb::handle snapshot, bool keep_data) {
    nb::object dataset = snapshot.attr("dataset");
    calculation::MetricParams params = calculation::metric_calculation_params(dataset);
    const nb::object &validation_data = params.data, &stored_predictions = params.predictions,
                     &target = params.target, &excluded_labels = params.exclude_labels;
    MetricInputs inputs{keep_data ? validation_data : nb::none(), stored_predictions, target};
    if (!inputs.predictions.is_none()) {
        inputs.data = validation_data;
    } else {
        nb::object handler = calculation::get_calculation_handler(
            nb::str("predictions"), nb::borrow(validation_data.type()));
        if (!handler.is_none()) {
            nb::object label = nb::str("predictions_") + nb::str(imp("uuid.uuid4")());
            nb::object answer = kw_call(handler, {snapshot.attr("model"), validation_data},
                                        {{"prediction_label", label},
                                         {"target_label", target},
                                         {"exclude_labels", excluded_labels}});
            calculation::HandledPredictions handled = calculation::handled_predictions(answer, handler);
            inputs.data = handled.frame;
            inputs.predictions = handled.prediction_label;
        } else {
            inputs.predictions = model_predictions(snapshot, validation_data);
            refuse_unlabelled_predictions(snapshot.attr("model"), inputs.predictions);
        }
    }
    nb::object dimensions = nb::getattr(inputs.predictions, "ndim", nb::none());
    if (!dimensions.is_none() && !py_eq(dimensions, nb::int_(1))) inputs.predictions = inputs.predictions.attr("ravel")();
    return inputs;
}

// Refuses a snapshot that can give no predictions: no model, and a dataset
// without its own. `kind` names the scan's issues ("accuracy", "bias").
inline void require_predictions(nb::handle snapshot, const std::string &kind) {
    if (!truthy(snapshot.attr("dataset").attr("has_predictions")) && snapshot.attr("model").is_none())
        raise_value_error("Unable to scan for " + kind + " issues on this snapshot as it has no model and the dataset "
                          "does not provide predictions.");
}

}  // namespace zq::scans
