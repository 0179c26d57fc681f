// The inputs of the accuracy and bias scans: the validation data, the
// predictions (the dataset's own, a back end's, or the snapshot model's) and
// the validation target, obtained once per scan.
#pragma once

#include "core/models/model.h"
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
    if (model_is_fitted(model)) return;
    model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training"));
    models::mark_fitted_on_training_split(model);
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

// The distinct values of `values` (an array-like, read flat) in order of
// appearance, missing ones left out, as Python objects (so True meets 1 and
// 1.0 as the metrics' `==` does). The values are hashed in their own dtype;
// only the few distinct ones are made objects.
inline nb::object distinct_labels(nb::handle values) {
    nb::object flat = imp("numpy.asarray")(values).attr("ravel")();
    std::string kind = nb::cast<std::string>(flat.attr("dtype").attr("kind"));
    if (kind == "U" || kind == "S")  // a list of mixed values read as text: keep each as it was
        flat = imp("numpy.asarray")(values, nb::arg("dtype") = imp("builtins.object")).attr("ravel")();
    nb::object series = imp("pandas.Series")(flat);
    nb::object distinct = imp("pandas.unique")(series.attr("dropna")());
    return imp("numpy.asarray")(distinct, nb::arg("dtype") = imp("builtins.object"));
}

// The first five of `labels` as the messages list them, and how many more.
inline std::string some_labels(nb::handle labels) {
    std::string text;
    Py_ssize_t count = py_len(labels);
    for (Py_ssize_t position = 0; position < count && position < 5; ++position) {
        if (position > 0) text += position + 1 == count ? " and " : ", ";
        text += zq::repr(getitem(labels, position));
    }
    if (count > 5) text += " and " + std::to_string(count - 5) + " more";
    return text;
}

// Refuses predictions whose labels share no value with the labels of the
// dataset's target (in any split): "yes"/"no" predicted for a 0/1 target, or
// "1" for 1, which the metrics would score as wrong on every row without a
// word. Predictions sharing a label with the target are judged by the
// metrics, however wrong they are.
inline void refuse_foreign_labels(nb::handle model, nb::handle dataset, nb::handle predictions, nb::handle target) {
    if (predictions.is_none() || target.is_none() || PyUnicode_Check(predictions.ptr()) || PyUnicode_Check(target.ptr()))
        return;
    nb::object predicted = distinct_labels(predictions);
    if (py_len(predicted) == 0) return;
    nb::list target_parts;
    for (const char *split : {"target_training", "target_validation", "target_test"}) {
        nb::object part = nb::getattr(dataset, split, nb::none());
        if (!part.is_none() && !PyUnicode_Check(part.ptr())) target_parts.append(distinct_labels(part));
    }
    if (target_parts.size() == 0) target_parts.append(distinct_labels(target));
    nb::object held = imp("pandas.unique")(imp("pandas.Series")(imp("numpy.concatenate")(target_parts)));
    if (py_len(held) == 0) return;
    nb::object shared = imp("pandas.Series")(predicted).attr("isin")(held);
    if (truthy(shared.attr("any")())) return;
    nb::object name = nb::getattr(target, "name", nb::none());
    std::string target_named = name.is_none() ? "the target" : "the target " + zq::repr(name);
    std::string by = model.is_none() ? std::string("The dataset's predictions")
                                     : "The predictions of the model " + model_named(model);
    raise_value_error(by + " share no label with " + target_named + ": they hold " + some_labels(predicted) + ", " +
                      target_named + " holds " + some_labels(held) +
                      ", so every prediction would be scored wrong. Predict the target's own labels (map the "
                      "model's labels onto them, or fit it on this target).");
}

// The same refusal for the snapshot model's predictions of the first
// validation rows of a pandas dataset, for the scans that predict inside
// their pipelines: a model that gives any of the target's labels there
// shares them, so the first thousand rows tell.
inline void refuse_foreign_model_labels(nb::handle snapshot) {
    nb::object model = snapshot.attr("model");
    nb::object dataset = snapshot.attr("dataset");
    if (model.is_none() || dataset.is_none()) return;
    nb::object validation = nb::getattr(dataset, "features_validation", nb::none());
    if (!zq::isinstance(validation, imp("pandas.DataFrame")) || py_len(validation) == 0) return;
    nb::object first_rows = getitem(validation.attr("iloc"), nb::slice(nb::none(), nb::int_(1000), nb::none()));
    refuse_foreign_labels(model, dataset, model.attr("predict")(first_rows), dataset.attr("target_validation"));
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
        refuse_foreign_labels(nb::none(), dataset, inputs.predictions, target);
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
            refuse_foreign_labels(snapshot.attr("model"), dataset, inputs.predictions, target);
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
