// Module zorq_quorvel.core.pipelines.steps.fit_model: the steps that fit the
// pipeline's model, on training data handed to the step or on the training
// split of the latest repaired dataset in the pipeline's store.
#include "core/pipelines/steps/fit_model.h"
#include "core/models/model.h"
#include "core/pipelines/steps/execute_signatures_support.h"
#include "core/pipelines/steps/step_inputs_support.h"
#include "core/pipelines/steps/step_records_support.h"

using namespace zq;
using zq::steps::log_error_with;

namespace {

// A model counts as fitted when its fitted estimator is present.
bool model_is_fitted(nb::handle model) {
    // The None default makes a model without a model_fitted attribute count as unfitted instead of
    // raising AttributeError.
    nb::object fitted = nb::getattr(model, "model_fitted", nb::none());
    return !fitted.is_none();
}

// Fits when the model is not fitted yet or when a refit is asked; says which.
bool announce_fit(nb::handle log, nb::handle model, bool refit) {
    // This test comes before refit, so a first fit is logged as "Fitting model" even when refit is
    // true, as it is by default.
    if (!model_is_fitted(model)) {
        log.attr("info")("Fitting model");
        return true;
    }
    if (refit) {
        log.attr("info")("Refitting model");
        return true;
    }
    // A fitted model with refit off: nothing is logged, and the caller must return without
    // touching the model.
    return false;
}

void init_fit_model_step(nb::handle self, nb::handle x, nb::handle y, nb::handle refit) {
    nb::setattr(self, "x", x);
    nb::setattr(self, "y", y);
    nb::setattr(self, "refit", refit);
}

// Fits on the x and y held by the step, passed on as they are, whereas the repaired variant
// converts its data to plain numpy first.
void execute_fit_model(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object model = pipeline.attr("get_model")();
    if (!announce_fit(log, model, truthy(self.attr("refit")))) return;
    model.attr("fit")(self.attr("x"), self.attr("y"));
    // Marked only after fit has returned, so a fit that raises leaves no mark behind.
    models::mark_fitted_on_training_split(model);
}

void init_fit_repaired_model_step(nb::handle self, nb::handle index, nb::handle identifier, nb::handle refit) {
    nb::setattr(self, "repaired_dataset_index", index);
    nb::setattr(self, "repaired_dataset_id", identifier);
    nb::setattr(self, "refit", refit);
}

// Looks for the dataset before it asks for the model, so a run without a usable repaired dataset
// ends early and leaves the model as it was.
void execute_fit_repaired_model(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object repaired;
    // A store without repaired_datasets raises AttributeError, which is logged and ends the step
    // quietly; any other Python error is passed on to the caller.
    try {
        repaired = pipeline.attr("store").attr("repaired_datasets");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        log_error_with(log,
                       "No repaired datasets are available in the                pipeline store for the "
                       "FitRepairedModelStep",
                       error);
        return;
    }
    // The whole step is handed over along with the datasets, and a None result means there is
    // nothing to fit on, so the step stops without raising.
    nb::object dataset = steps::chosen_repaired_dataset(self, log, repaired, "There were no repaired datasets available");
    if (dataset.is_none()) return;
    nb::object model = pipeline.attr("get_model")();
    if (!announce_fit(log, model, truthy(self.attr("refit")))) return;
    model.attr("fit")(arrays::plain_numpy(dataset.attr("features_training")),
                      arrays::plain_numpy(dataset.attr("target_training")));
    models::mark_fitted_on_training_split(model);
}

// ------------------------------------------------------------ binding

void def_fit_model_step(ClassNs &step) {
    // x and y have no defaults and must be given. With refit left at true, execute trains a model
    // that is already fitted once more; pass false to keep an existing fit.
    step.method("__init__", Sig().self().a("x").a("y").a("refit", nb::bool_(true)),
                &init_fit_model_step);
    step.method("execute", steps::execute_signature(),
                [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) { execute_fit_model(self, log, pipeline); });
}

void def_fit_repaired_model_step(ClassNs &step) {
    step.method("__init__",
                Sig().self().a("repaired_dataset_index", nb::none()).a("repaired_dataset_id", nb::none()).a("refit", nb::bool_(true)),
                &init_fit_repaired_model_step);
    step.method("execute", steps::execute_signature(),
                [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) { execute_fit_repaired_model(self, log, pipeline); });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_steps_fit_model, "zorq_quorvel.core.pipelines.steps.fit_model") {
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    // Both step classes share this one tuple of bases, so Step must be in the module by now.
    nb::object bases = nb::make_tuple(m.attr("Step"));
    ClassNs fit(m, "FitModelStep", "Step for training the model");
    def_fit_model_step(fit);
    steps::fit_model_step_class.define(m, fit.make_abc(bases));
    ClassNs repaired(m, "FitRepairedModelStep", "Fit the model to a repaired dataset in the pipeline store.");
    def_fit_repaired_model_step(repaired);
    steps::fit_repaired_model_step_class.define(m, repaired.make_abc(bases));
}
