// Module zorq_quorvel.core.pipelines.evaluate_debias_pipeline: applies the
// identify method of a debias run once more, to the dataset the repair
// produced, and offers each summary as found before and after the repair.
#include "core/pipelines/debias_pipeline.h"
#include "core/pipelines/bias_pipeline_support.h"

using namespace zq;
namespace bp = zq::bias_pipelines;

namespace {

// ------------------------------------------------------------ pipeline

void init_evaluate_debias(nb::handle self, nb::handle data, nb::handle debias, nb::handle identify, nb::handle steps,
                          nb::handle store, nb::handle random_seed, nb::dict kwargs) {
    // Has to come first: the fallbacks below and every "before repair" getter read attributes of
    // `debias`. The binding defaults it to None, so leaving the argument out ends here with a
    // ValueError, as does any other falsy value.
    if (!truthy(debias)) raise_value_error("The debias_pipeline parameter cannot be None");
    nb::setattr(self, "debias_pipeline", debias);
    // A data or identify pipeline given by the caller wins; a falsy one falls back to the one the
    // debias run used, whose attribute is only read in that case.
    nb::setattr(self, "data_pipeline", truthy(data) ? nb::borrow(data) : nb::object(debias.attr("data_pipeline")));
    nb::setattr(self, "identify_pipeline", truthy(identify) ? nb::borrow(identify) : nb::object(debias.attr("identify_pipeline")));
    nb::setattr(self, "random_seed", random_seed);
    // Tested for None and not for truth, unlike the arguments above, so a store that counts as
    // false is still kept; only None leads to a new one.
    nb::object chosen = store.is_none() ? pipeline_store::store_class.get()() : nb::borrow(store);
    nb::object chosen_steps = nb::borrow(steps);
    // None and an empty list alike get the default of one evaluation step.
    if (!truthy(chosen_steps))
        chosen_steps = bp::one_element_list(pipelines::evaluate_sources_bias_step_class.get()());
    // Each pass creates its own list, so no two keys share one object. The getters bound below
    // read several of these keys.
    for (const char *key : {"segment_masks", "segment_business_rules", "all_segment_labels", "repaired_datasets",
                            "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                            "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final", "issues_summary"})
        chosen.attr("set_default")(key, nb::list());
    // These keys start from a dict instead of a list, again a separate one for each key.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
        chosen.attr("set_default")(key, nb::dict());
    // Runs last, once the attributes are set and the store has its defaults. The data pipeline,
    // identify pipeline and seed are not among the arguments added here; they are held as
    // attributes of `self`.
    bp::init_base(self,
                  bp::with_arguments(kwargs, {{"steps", chosen_steps}, {"store", chosen}, {"parent_pipeline", debias}}));
}

// ------------------------------------------------------------ binding

void def_construction(ClassNs &pipeline) {
    // The data pipeline is the first positional parameter, so `EvaluateDebiasPipeline(x)` binds x
    // to it, leaves `debias_pipeline` None and raises the ValueError. A caller with only a debias
    // pipeline passes it by keyword.
    pipeline.method("__init__",
                    Sig().self().at("data_pipeline", "DataPipeline", nb::none()).at("debias_pipeline", "DebiasPipeline", nb::none())
                        .at("identify_pipeline", "Pipeline", nb::none()).at("steps", "List", nb::none())
                        .at("store", "Store", nb::none()).a("random_seed", nb::int_(4)).stars("kwargs"),
                    &init_evaluate_debias);
    // Does nothing, as the constructor has already chosen the steps and handed them to the base.
    pipeline.method("init_steps", Sig().self(), [](nb::handle) {});
    pipeline.method("auto_debias", Sig().self(), [](nb::handle) {}, "A placeholder for generating a default debias pipeline.");
}

// `name` reads `key` from this pipeline's store (after the repair) or from
// the debias pipeline's (before it).
void def_before_after(ClassNs &pipeline, const char *after, const char *before, const char *key) {
    bp::def_store_getter(pipeline, after, key);
    // The lambda keeps the bare `key` pointer, so callers must pass text that outlives the class,
    // such as the literals below. The debias store is looked up at each call, not copied at
    // construction.
    pipeline.method(before, Sig().self(), [key](nb::handle self) { return self.attr("debias_pipeline").attr("store").attr(key); });
}

void def_getters(ClassNs &pipeline) {
    // Both getters of a pair use one key: here `issues_dataframe_final` is read from `self.store`
    // for "after" and from `self.debias_pipeline.store` for "before". Renaming a key therefore
    // affects both stores.
    def_before_after(pipeline, "get_issues_list_after_repair", "get_issues_list_before_repair", "issues_dataframe_final");
    def_before_after(pipeline, "get_corr_summary_after_repair", "get_corr_summary_before_repair", "corr_dataframe_clean");
    def_before_after(pipeline, "get_proxy_summary_after_repair", "get_proxy_summary_before_repair", "proxy_dataframe_clean");
    def_before_after(pipeline, "get_profiler_after_repair", "get_profiler_before_repair", "profiler_dataframe_clean");
    def_before_after(pipeline, "get_profiler_top5_after_repair", "get_profiler_top5_before_repair", "profiler_dataframe_top5");
    def_before_after(pipeline, "get_issues_summary_after_repair", "get_issues_summary_before_repair", "issues_summary");
    // From here on the getters read only this pipeline's own store and have no "before"
    // counterpart.
    bp::def_store_getter(pipeline, "get_identify_segment_labels", "segment_masks",
                         " Return segment labels from the Identify method ran on the repaired dataset");
    pipeline.method("get_identify_segment_all_labels", Sig().self(), [](nb::handle self) { return bp::identified_labels(self.attr("store")); },
                    " Return all segment labels from the Identify method ran on the repaired dataset");
    pipeline.method("get_identify_segment_by_label", Sig().self().a("name"),
                    [](nb::handle self, nb::handle name) { return bp::identified_segment_rows(self.attr("store"), name); });
    // The constructor sets no default for `bias_params` or for `dataset` below, so both getters
    // rely on something else having put the value into the store.
    bp::def_store_getter(pipeline, "get_debias_params_all", "bias_params", "used to return all bias params artefacts in project");
    bp::def_store_getter(pipeline, "get_dataset", "dataset");
}

}  // namespace

ZQ_MODULE(init_core_pipelines_evaluate_debias_pipeline, "zorq_quorvel.core.pipelines.evaluate_debias_pipeline") {
    // `Pipeline` must be in the module before the class is made, since it is fetched from there as
    // the base.
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    // the step lives in the debias pipeline's module; this one names it too
    from_import(m, "zorq_quorvel.core.pipelines.debias_pipeline", {"EvaluateSourcesBiasStep"});
    ClassNs pipeline(m, "EvaluateDebiasPipeline",
                     "Pipeline evaluates the results of the debias process from the DebiasPipeline. It applies the "
                     "identify method again, on the repaired dataset, and offers each summary before and after the repair.");
    pipeline.attr("TYPE", nb::str("evaluate-debias"));
    def_construction(pipeline);
    def_getters(pipeline);
    // Made only after the methods and `TYPE` have been added to `pipeline`, which the class is
    // built from.
    m.attr("EvaluateDebiasPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
