// Module zorq_quorvel.core.pipelines.identify_pipeline_auto: bias-source and
// feature-leak pipelines whose segments of the training rows are found by
// decision-tree search instead of given groups or clusters.
#include "core/pipelines/steps/tree_labels.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/steps/rank_biased_segments.h"
#include "core/pipelines/steps/protected_stats.h"
#include "core/pipelines/steps/profiler.h"
#include "core/pipelines/steps/leakage.h"
#include "core/pipelines/steps/fit_segment.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/measures/measures.h"
#include "core/pipelines/debias_pipeline.h"
#include "core/pipelines/identify_pipeline_base_support.h"

using namespace zq;
namespace bp = zq::bias_pipelines;
namespace id = zq::identify;

namespace {

// Filled by braces in member order from borrowed handles, and used only during the __init__ call.
// min_cluster_size stands before the four measures here, whereas SourceArguments of the
// group-based pipelines has it last, so an argument list copied from there would compile and shift
// every measure by one place.
struct AutoArguments {
    nb::handle pipeline, identify_model, train_model_segment, steps, store, fit_metrics, bias_metric, cutoff, random_seed,
        min_cluster_size, continuous_continuous, categorical_categorical, binary_continuous, categorical_continuous;
};

// Tree labels, per-segment fit, ranking, profile and protected statistics,
// every size bound the minimum segment size.
nb::list default_auto_steps(nb::handle self, const AutoArguments &arguments) {
    nb::list steps;
    // The measures are read from self, so the initialiser must have stored them before this runs.
    // Tree depth and the proxy, skew and correlation thresholds are fixed, while the size bound
    // follows the caller: with min_cluster_size=300 this step, the profiler and the
    // protected-statistics step all get a group_threshold of 300.
    steps.append(kw_call(steps::tree_segment_label_step_class.get(), {},
                         {{"proxy_threshold", nb::float_(0.5)}, {"skew_threshold", nb::float_(0.2)},
                          {"correlation_threshold", nb::float_(0.2)}, {"group_threshold", arguments.min_cluster_size},
                          {"max_tree_depth", nb::int_(5)},
                          {"continuous_continuous_measure", self.attr("continuous_continuous_measure")},
                          {"categorical_categorical_measure", self.attr("categorical_categorical_measure")},
                          {"categorical_continuous_measure", self.attr("categorical_continuous_measure")},
                          {"binary_continuous_measure", self.attr("binary_continuous_measure")}}));
    // self already holds the default model and metrics where the caller gave none, which the raw
    // arguments do not. train_model_segment has no attribute on self and so comes straight from
    // the arguments.
    steps.append(kw_call(steps::fit_segment_step_class.get(), {},
                         {{"model", self.attr("model")}, {"fit_metrics", self.attr("fit_metrics")},
                          {"bias_metric", self.attr("bias_metric")},
                          {"train_model_segment", arguments.train_model_segment}}));
    steps.append(kw_call(steps::rank_biased_segments_step_class.get(), {}, {{"cutoff", arguments.cutoff}}));
    steps.append(kw_call(steps::profiler_step_class.get(), {},
                         {{"descriptive_metric", imp("numpy.mean")}, {"index_threshold", nb::int_(20)},
                          {"limited_features_threshold", nb::float_(0.2)},
                          {"group_threshold", arguments.min_cluster_size}}));
    steps.append(kw_call(steps::protected_stats_step_class.get(), {},
                         {{"low_priv_sample_threshold", nb::float_(0.8)}, {"low_unpriv_sample_threshold", nb::float_(0.8)},
                          {"priv_skew_threshold", nb::float_(0.2)}, {"unpriv_skew_threshold", nb::float_(0.2)},
                          {"limited_features_threshold", nb::float_(0.2)}, {"correlation_threshold", nb::float_(0.2)},
                          {"proxy_threshold", nb::float_(0.5)}, {"group_threshold", arguments.min_cluster_size}}));
    return steps;
}

// The order matters: the default steps are built from the measures, the model and the metrics
// stored on self, so all of these are set before the steps are chosen. The measures are stored as
// given, while a missing model, fit_metrics or bias_metric is replaced by its default first.
void init_bias_sources_auto(nb::handle self, const AutoArguments &arguments, nb::dict kwargs) {
    nb::setattr(self, "continuous_continuous_measure", arguments.continuous_continuous);
    nb::setattr(self, "categorical_continuous_measure", arguments.categorical_continuous);
    nb::setattr(self, "binary_continuous_measure", arguments.binary_continuous);
    nb::setattr(self, "categorical_categorical_measure", arguments.categorical_categorical);
    nb::setattr(self, "model", truthy(arguments.identify_model) ? nb::borrow(arguments.identify_model) : id::default_model());
    nb::setattr(self, "fit_metrics", truthy(arguments.fit_metrics)
                                         ? nb::borrow(arguments.fit_metrics)
                                         : nb::object(bp::one_element_list(metrics::accuracy_function.get())));
    nb::setattr(self, "bias_metric", truthy(arguments.bias_metric) ? nb::borrow(arguments.bias_metric)
                                                                    : metrics::true_pos_rate_function.get());
    nb::setattr(self, "random_seed", arguments.random_seed);
    nb::setattr(self, "thresholds", id::thresholds_map());
    // An empty list counts as no steps and brings in the defaults. A list that is not empty
    // replaces them as a whole, and cutoff, train_model_segment and min_cluster_size then have no
    // effect, since only default_auto_steps uses them.
    nb::object steps = truthy(arguments.steps) ? nb::borrow(arguments.steps) : nb::object(default_auto_steps(self, arguments));
    // The store is settled once and seeded before the base initialiser receives it, so both calls
    // work on the same object.
    nb::object store = id::chosen_store(arguments.store, arguments.pipeline);
    id::seed_metric_maps(store);
    id::init_identify_base(self, steps, store, arguments.pipeline, kwargs);
    id::warn_when_fitted(self);
}

// The parent's model goes to the pipeline and to every step with a model,
// so the segments are measured with the model the result names.
void run_bias_sources_auto(nb::handle self) {
    // Adoption has to come before the run, because the default fit step was given its model back
    // in __init__.
    id::adopt_parent_model(self);
    id::run_base(self);
}

// The tree step goes first, so that the segments are labelled before the two leakage steps look at
// them. Apart from the metric every value is fixed, and the constructor has no threshold or size
// parameter of its own; a caller who needs, say, an issue_threshold of 0.8 passes a complete steps
// list instead. No measures are given to the tree step here, unlike in default_auto_steps.
nb::list default_leak_steps(nb::handle metric) {
    nb::list steps;
    steps.append(kw_call(steps::tree_segment_label_step_class.get(), {},
                         {{"proxy_threshold", nb::float_(0.6)}, {"skew_threshold", nb::float_(0.2)},
                          {"correlation_threshold", nb::float_(0.2)}, {"group_threshold", nb::int_(1000)},
                          {"max_tree_depth", nb::int_(5)}}));
    // The braced list lives as long as the loop, which keeps the borrowed class handles valid.
    // Target leakage is appended before demographic leakage, each with the same metric object.
    for (nb::handle leakage : {steps::target_leakage_step_class.get(),
                               steps::demographic_leakage_step_class.get()})
        steps.append(kw_call(leakage, {},
                             {{"issue_metric", metric}, {"issue_threshold", nb::float_(0.9)},
                              {"group_threshold", nb::int_(1000)}}));
    return steps;
}

void init_feature_leak_auto(nb::handle self, nb::handle pipeline, nb::handle steps, nb::handle store,
                            nb::handle issue_metric, nb::handle random_seed, nb::dict kwargs) {
    nb::object metric = truthy(issue_metric) ? nb::borrow(issue_metric) : imp("numpy.corrcoef");
    nb::setattr(self, "issue_metric", metric);
    nb::setattr(self, "random_seed", random_seed);
    nb::object chosen_steps = truthy(steps) ? nb::borrow(steps) : nb::object(default_leak_steps(metric));
    nb::object chosen = id::chosen_store(store, pipeline);
    id::seed_metric_maps(chosen);
    id::init_identify_base(self, chosen_steps, chosen, pipeline, kwargs);
    pipelines::add_tag(self, "IdentifyDataLeakageAuto");
}

// ------------------------------------------------------------ binding

Sig auto_signature() {
    // The order must match the parameters of the lambda in def_bias_sources_auto, where a swap of
    // two handles would compile unnoticed. The measure defaults are fetched when the class is
    // defined, not at each construction.
    return Sig().self()
        .at("pipeline", "Optional[Pipeline]", nb::none())
        .at("identify_model", "Optional[Model]", nb::none())
        .at("train_model_segment", "bool", nb::bool_(false))
        .at("steps", "Optional[List[Step]]", nb::none())
        .at("store", "Optional[Store]", nb::none())
        .at("fit_metrics", "Optional[List]", nb::none())
        .a("bias_metric", nb::none())
        .at("cutoff", "float", nb::float_(0.4))
        .at("random_seed", "int", nb::int_(4))
        .at("min_cluster_size", "int", nb::int_(1000))
        .at("continuous_continuous_measure", "Measure", measures::pearsons_measure.get())
        .at("categorical_categorical_measure", "Measure", measures::cramersv_measure.get())
        .at("binary_continuous_measure", "Measure", measures::pointbiserial_measure.get())
        .at("categorical_continuous_measure", "Measure", measures::rankbiserial_measure.get())
        .stars("kwargs");
}

void def_bias_sources_auto(ClassNs &pipeline) {
    pipeline.attr("TYPE", nb::str("identify"));
    pipeline.method("__init__", auto_signature(),
                    [](nb::handle self, nb::handle pipeline, nb::handle identify_model, nb::handle train_model_segment,
                       nb::handle steps, nb::handle store, nb::handle fit_metrics, nb::handle bias_metric,
                       nb::handle cutoff, nb::handle random_seed, nb::handle min_cluster_size,
                       nb::handle continuous_continuous, nb::handle categorical_categorical,
                       nb::handle binary_continuous, nb::handle categorical_continuous, nb::dict kwargs) {
                        // The lambda turns the flat argument list into the struct; its entries
                        // follow the member order of AutoArguments, which is also the order of the
                        // signature.
                        init_bias_sources_auto(self,
                                               {pipeline, identify_model, train_model_segment, steps, store, fit_metrics,
                                                bias_metric, cutoff, random_seed, min_cluster_size,
                                                continuous_continuous, categorical_categorical, binary_continuous,
                                                categorical_continuous},
                                               kwargs);
                    });
    pipeline.classmethod("from_debias_pipeline",
                         Sig().self().at("debias_pipeline", "DebiasPipeline").at("identify_model", "Model", nb::none())
                             .stars("kwargs"),
                         &id::from_debias_pipeline);
    id::def_store_getters(pipeline);
    pipeline.method("auto_debias", Sig().self(), [](nb::handle) {},
                    "A placeholder for generating a default debias pipeline.");
    pipeline.method("run", Sig().self(), &run_bias_sources_auto);
}

// Neither run nor save_segments is bound here, so running follows what the Pipeline base provides,
// unlike IdentifyLeakagePipeline, whose run adopts the parent's model and then saves the segments.
void def_feature_leak_auto(ClassNs &pipeline) {
    pipeline.attr("TYPE", nb::str("identify-feature-leak-auto"));
    pipeline.method("__init__",
                    Sig().self().at("pipeline", "Optional[Pipeline]", nb::none())
                        .at("steps", "Optional[List[Union[Pipeline, Step]]]", nb::none())
                        .at("store", "Optional[Store]", nb::none()).a("issue_metric", nb::none())
                        .at("random_seed", "int", nb::int_(4)).stars("kwargs"),
                    &init_feature_leak_auto);
    id::def_store_getters(pipeline);
    pipeline.method("get_issues_all", Sig().self(), &id::both_leakage_tables);
}

}  // namespace

ZQ_MODULE(init_core_pipelines_identify_pipeline_auto, "zorq_quorvel.core.pipelines.identify_pipeline_auto") {
    // Pipeline must be imported into the module before the bases tuple below reads it from there.
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    // the debias pipeline module, reached through the package
    m.attr("debias_pipeline") = pipelines::debias_pipeline_module.get();
    nb::object bases = nb::make_tuple(m.attr("Pipeline"));
    ClassNs sources(m, "IdentifyBiasSourcesAuto",
                    "Segments the training dataset with decision trees and evaluates each segment for bias.");
    // The members have to be collected before make builds the class from them; the leak class
    // below follows the same order.
    def_bias_sources_auto(sources);
    m.attr("IdentifyBiasSourcesAuto") = sources.make(bases);
    ClassNs leak(m, "IdentifyFeatureLeakPipelineAuto",
                 "Evaluates segments found by decision trees for target and demographic feature leakage.");
    def_feature_leak_auto(leak);
    m.attr("IdentifyFeatureLeakPipelineAuto") = leak.make(bases);
}
