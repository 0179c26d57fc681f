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

// `keep_data`: the data handed to the metrics is the validation data also on
// the model's path (the bias metrics need it); otherwise it is None there.
inline MetricInputs metric_inputs(nb::handle snapshot, bool keep_data) {
    nb::object dataset = snapshot.attr("dataset");
    // (validation data, predictions, target, labels the metrics leave out)
    std::vector<nb::object> params = unpack(dataset.attr("get_metric_calculation_params")(), 4);
    const nb::object &validation_data = params[0], &stored_predictions = params[1], &target = params[2],
                     &excluded_labels = params[3];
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
            std::vector<nb::object> data_and_predictions = unpack(answer, 2);
            inputs.data = data_and_predictions[0];
            inputs.predictions = data_and_predictions[1];
        } else {
            inputs.predictions = model_predictions(snapshot, validation_data);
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
