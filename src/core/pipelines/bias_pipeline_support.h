// What the bias pipelines share: calling the base initialiser with keyword
// arguments, the model getters, and the fitted-model warning.
#pragma once
#include "core/store.h"
#include "core/pipelines/pipeline.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/pipelines/steps/step_records_support.h"

namespace zq::bias_pipelines {

// Pipeline.__init__(self, **arguments)
inline void init_base(nb::handle self, nb::dict arguments) {
    call_kw(pipelines::pipeline_init.get(), nb::make_tuple(self), arguments);
}

// The further keyword arguments with the ones the subclass sets itself.
inline nb::dict with_arguments(nb::dict kwargs, std::initializer_list<std::pair<const char *, nb::handle>> own) {
    nb::dict arguments = nb::borrow<nb::dict>(kwargs.attr("copy")());
    for (const auto &[name, value] : own) arguments[name] = value;
    return arguments;
}

inline nb::list one_element_list(nb::handle item) {
    nb::list items;
    items.append(item);
    return items;
}

inline nb::object default_metric_list() { return one_element_list(metrics::true_pos_rate_function.get()); }

inline nb::object model_member(nb::handle self, const char *member) {
    nb::object model = self.attr("model");
    if (model.is_none()) return nb::none();
    return model.attr(member);
}

inline const char *fitted_model_warning() {
    return "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you "
           "used to train the model and you pass on just the training/validation/test split without passing on which "
           "was your validation dataset when you fitted the model, some observations that were previously in train "
           "can now be in test - which can skew your results";
}

// The value `key` of the pipeline's store (through its parent link).
inline nb::object store_value(nb::handle self, const char *key) { return self.attr("store").attr(key); }

// A getter `name` of the store value `key`.
inline void def_store_getter(ClassNs &pipeline, const char *name, const char *key, const char *doc = nullptr) {
    pipeline.method(name, Sig().self(), [key](nb::handle self) { return store_value(self, key); }, doc);
}

// The getters every bias pipeline repeats over its model.
// `model_type`: the declared result of get_model.
inline void def_model_getters(ClassNs &pipeline, const char *model_type = "Optional[BaseModel]") {
    pipeline.method("get_model_architecture", Sig().self(),
                    [](nb::handle self) { return model_member(self, "model_architecture"); }, "Return the model's architecture");
    pipeline.method("get_model_fit", Sig().self(), [](nb::handle self) { return model_member(self, "model_fitted"); },
                    "Return the model's fit");
    pipeline.method("get_model", Sig().self().returns(model_type),
                    [](nb::handle self) { return self.attr("model"); }, "Get the model from the pipeline");
}

inline void def_params_by_key(ClassNs &pipeline) {
    pipeline.method("get_debias_params_by_key", Sig().self().a("key"), [](nb::handle, nb::handle) {},
                    "used to return bias params artefacts logged by Name");
}

inline void def_auto_debias(ClassNs &pipeline) {
    pipeline.method("auto_debias", Sig().self(), [](nb::handle) {},
                    "A placeholder for generating a default debias pipeline.");
}

inline void def_placeholder_getters(ClassNs &pipeline) {
    def_params_by_key(pipeline);
    def_auto_debias(pipeline);
}

// The labels an identify method left in `store`.
inline nb::object identified_labels(nb::handle store) {
    try {
        return store.attr("all_segment_labels");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        raise_from(PyExc_AttributeError, "there is no mask available for the segment", error);
    }
}

// The training features, target and protected values of one labelled segment.
inline nb::object identified_segment_rows(nb::handle store, nb::handle name) {
    if (!py_contains(store.attr("all_segment_labels"), name))
        raise_value_error(zq::str(name) + " not in the segments definedby the identify method");
    try {
        nb::object selector = imp("numpy.asarray")(store.attr("segment_masks")[name], imp("builtins.bool"));
        nb::object dataset = store.attr("dataset");
        return nb::make_tuple(getitem(dataset.attr("features_training"), selector),
                              getitem(dataset.attr("target_training"), selector),
                              getitem(dataset.attr("protected_training"), selector));
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        raise_from(PyExc_AttributeError, "There is no mask available for the segment", error);
    }
}

}  // namespace zq::bias_pipelines
