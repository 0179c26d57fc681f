// What the identify pipelines (bias sources, leakage, and their automatic
// forms) share: the choice of their store, the metric maps seeded into it,
// the base initialiser with the parent pipeline, the run that hands the
// parent's model to the steps, and the getters that read one store entry each.
#pragma once
#include "core/models/model.h"
#include "core/pipelines/bias_pipeline_support.h"

namespace zq::identify {

namespace bp = zq::bias_pipelines;

// The given store; else a child of the parent pipeline's store; else a new one.
inline nb::object chosen_store(nb::handle store, nb::handle pipeline) {
    if (truthy(store)) return nb::borrow(store);
    if (truthy(pipeline)) return kw_call(pipeline_store::store_class.get(), {}, {{"parent_store", pipeline.attr("store")}});
    return pipeline_store::store_class.get()();
}

// computed, protected and diff metric maps, kept where the chain holds them.
inline void seed_metric_maps(nb::handle store) {
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(key, nb::dict());
}

// Pipeline.__init__(self, steps=, store=, parent_pipeline=, **kwargs); a
// further `parent_pipeline` keyword clashes with the pipeline's own.
inline void init_identify_base(nb::handle self, nb::handle steps, nb::handle store, nb::handle pipeline,
                               nb::dict kwargs) {
    if (kwargs.contains("parent_pipeline"))
        raise(PyExc_TypeError, "__init__() got multiple values for keyword argument 'parent_pipeline'");
    bp::init_base(self,
                  bp::with_arguments(kwargs, {{"steps", steps}, {"store", store}, {"parent_pipeline", pipeline}}));
}

inline nb::object thresholds_map() {
    nb::dict thresholds;
    thresholds["proxy_issue"] = nb::make_tuple(0.0, 0.5);
    thresholds["correlation_issue"] = nb::make_tuple(0.0, 0.2);
    thresholds["skew_threshold"] = nb::make_tuple(0.0, 0.2);
    thresholds["limited_features_threshold"] = nb::make_tuple(0.0, 0.2);
    thresholds["sampling_threshold"] = nb::make_tuple(0.8, 1.0);
    return thresholds;
}

inline nb::object default_model() { return models::default_random_forest_class.get()(); }

inline void warn_when_fitted(nb::handle self) {
    if (models::fitted_by_user(self.attr("model")))
        self.attr("log").attr("warning")(bp::fitted_model_warning());
}

// A parent with a model lends it to the pipeline and to every step (or child
// pipeline) that has a model, so the steps measure the model the result names.
inline void adopt_parent_model(nb::handle self) {
    nb::object parent = self.attr("parent");
    if (!truthy(parent) || !nb::hasattr(parent, "model")) return;
    self.attr("log").attr("info")("Using parent model");
    nb::object model = parent.attr("model");
    nb::setattr(self, "model", model);
    for (nb::handle step : self.attr("steps"))
        if (nb::hasattr(step, "model")) nb::setattr(step, "model", model);
}

inline void run_base(nb::handle self) { pipelines::run_pipeline(self); }

// A new pipeline of `cls` over the latest repaired dataset of a debias pipeline.
inline nb::object from_debias_pipeline(nb::handle cls, nb::handle debias, nb::handle identify_model, nb::dict kwargs) {
    nb::object debias_store = debias.attr("store");
    nb::object store = kw_call(pipeline_store::store_class.get(), {}, {{"parent_store", debias_store}});
    nb::setattr(store, "dataset", getitem(debias_store.attr("repaired_datasets"), -1));
    nb::object model = identify_model.is_none() ? default_model() : nb::borrow(identify_model);
    return call_kw(cls, nb::tuple(),
                   bp::with_arguments(kwargs, {{"pipeline", debias.attr("data_pipeline")},
                                               {"identify_model", model},
                                               {"store", store}}));
}

inline nb::object store_entry(nb::handle self, const char *key) { return self.attr("store").attr(key); }

inline nb::object bias_parameter(nb::handle self, nb::handle key) {
    return nb::getattr(store_entry(self, "bias_params"), key, nb::none());
}

// The getters every identify pipeline offers.
inline void def_store_getters(ClassNs &pipeline) {
    pipeline.method("get_debias_params_by_key", Sig().self().a("key"),
                    &bias_parameter,
                    "used to return bias params artefacts logged by Name");
    pipeline.method("get_debias_params_all", Sig().self(),
                    [](nb::handle self) { return store_entry(self, "bias_params"); },
                    "used to return all bias params artefacts in project");
    pipeline.method("get_issues", Sig().self(), [](nb::handle self) { return store_entry(self, "issues_summary"); });
    pipeline.method("get_profile", Sig().self(),
                    [](nb::handle self) { return store_entry(self, "profiler_dataframe_top5"); });
    pipeline.method("get_dataset", Sig().self(), [](nb::handle self) { return store_entry(self, "dataset"); });
}

inline nb::object both_leakage_tables(nb::handle self) {
    nb::object target = store_entry(self, "target_leakage_data");
    return nb::make_tuple(target, store_entry(self, "demographic_leakage_data"));
}

inline nb::list two_list(const char *first, const char *second) {
    nb::list items;
    items.append(nb::str(first));
    items.append(nb::str(second));
    return items;
}

}  // namespace zq::identify
