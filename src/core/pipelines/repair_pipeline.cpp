// Module zorq_quorvel.core.pipelines.repair_pipeline: repairs the training
// data of a bias dataset by resampling the segments an identify run did not
// flag as biased, appending the repaired dataset to the store.
#include "core/pipelines/steps/resampling.h"
#include "core/pipelines/bias_pipeline_support.h"

using namespace zq;
namespace bp = zq::bias_pipelines;

namespace {

// Settles the two defaults, store and steps, before handing over to the base initialiser, so the
// base receives a real store and a non-empty step list even when the caller gives neither.
void init_repair_pipeline(nb::handle self, nb::handle parent, nb::handle steps, nb::handle store, nb::handle debias_metrics,
                          nb::handle random_seed, nb::dict kwargs) {
    nb::setattr(self, "debias_metrics", debias_metrics);
    nb::setattr(self, "random_seed", random_seed);
    nb::object chosen = nb::borrow(store);
    // A store the caller passes wins, even when there is a parent; otherwise a parent's store
    // becomes the parent_store of a new one, and without a parent the new store stands alone.
    if (chosen.is_none())
        chosen = parent.is_none() ? pipeline_store::store_class.get()()
                                  : kw_call(pipeline_store::store_class.get(), {}, {{"parent_store", parent.attr("store")}});
    // This runs on a caller's store too, and each key gets a dict of its own, so the three never
    // share one object.
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics"}) chosen.attr("set_default")(key, nb::dict());
    nb::object chosen_steps = nb::borrow(steps);
    // Tests truthiness rather than None, so steps=[] also gets the single resampling step with
    // ratio_resample 1.
    if (!truthy(chosen_steps))
        chosen_steps = bp::one_element_list(kw_call(steps::resample_unbiased_segments_step_class.get(),
                                                    {}, {{"ratio_resample", nb::int_(1)}}));
    bp::init_base(self,
                  bp::with_arguments(kwargs, {{"steps", chosen_steps}, {"store", chosen}, {"parent_pipeline", parent}}));
}

// ------------------------------------------------------------ binding

void def_construction(ClassNs &pipeline) {
    // Arguments reach init_repair_pipeline in this order, so both lists must change together; the
    // keyword pipeline arrives there as parent.
    pipeline.method("__init__",
                    Sig().self().at("pipeline", "Pipeline", nb::none()).at("steps", "List[Step]", nb::none())
                        .at("store", "Store", nb::none()).a("debias_metrics", nb::none()).a("random_seed", nb::int_(4))
                        .stars("kwargs"),
                    &init_repair_pipeline);
}

void def_getters(ClassNs &pipeline) {
    bp::def_store_getter(pipeline, "get_dataset", "dataset");
    pipeline.method("get_debias_params_all", Sig().self(), [](nb::handle) { return nb::list(); },
                    "used to return all bias params artefacts in project");
    bp::def_placeholder_getters(pipeline);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_repair_pipeline, "zorq_quorvel.core.pipelines.repair_pipeline") {
    // Has to come before the class is made below, which reads Pipeline from this module as its
    // base.
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    ClassNs pipeline(m, "RepairResamplePipeline",
                     "Repairs the training data by resampling the segments that are not biased.");
    pipeline.attr("TYPE", nb::str("repair"));
    def_construction(pipeline);
    def_getters(pipeline);
    m.attr("RepairResamplePipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
