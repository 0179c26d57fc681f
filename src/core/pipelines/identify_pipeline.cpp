// Module zorq_quorvel.core.pipelines.identify_pipeline: the pipelines that
// look for the sources of bias in the training rows of a bias dataset, and
// for features that stand in for the target or the protected attribute
// (feature leakage), group by group.
#include "core/pipelines/steps/rank_biased_segments.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/steps/protected_stats.h"
#include "core/pipelines/steps/profiler.h"
#include "core/pipelines/steps/leakage.h"
#include "core/pipelines/steps/group_labels.h"
#include "core/pipelines/steps/fit_segment.h"
#include "core/pipelines/pipeline_steps/leakage_steps.h"
#include "core/metrics/accuracy/metrics.h"
#include "core/measures/measures.h"
#include "core/issues/issues.h"
#include "core/pipelines/identify_pipeline_base_support.h"
#include "host/class_hooks.h"

using namespace zq;
namespace bp = zq::bias_pipelines;
namespace id = zq::identify;

namespace {

// ------------------------------------------------------------ bias sources

struct SourceArguments {
    // The handles only borrow their references, so the struct is good just while the __init__ call
    // that filled it is running. It is filled by braces in member order, and since the members
    // share one type, two swapped entries would still compile; keep this order in step with the
    // list in def_bias_sources.
    nb::handle pipeline, identify_model, train_model_segment, nr_groups, cluster_labels, group_def, steps, store,
        fit_metrics, bias_metric, cutoff, random_seed, continuous_continuous, categorical_categorical,
        binary_continuous, categorical_continuous, min_cluster_size;
};

// Group labels, per-group fit, ranking, profile and protected statistics;
// the pipeline's measures go to the protected-statistics step.
nb::list default_source_steps(nb::handle self, const SourceArguments &arguments) {
    // None and an empty list both count as not given, so group_def=[] also leads to the pair
    // unsupervised, feature_level. The leakage pipelines follow the same rule in group_label_step
    // but start their pair with cluster_level.
    nb::object group_def = truthy(arguments.group_def) ? nb::borrow(arguments.group_def)
                                                        : nb::object(id::two_list("unsupervised", "feature_level"));
    // This local list shares its name with a namespace, yet steps::name below still reaches the
    // namespace, because the lookup of a name before :: skips variables. The labelling step goes
    // in before the fit, and the fit before the ranking.
    nb::list steps;
    steps.append(kw_call(steps::group_label_step_class.get(), {},
                         {{"group_def", group_def}, {"nr_groups", arguments.nr_groups},
                          {"cluster_labels", arguments.cluster_labels}}));
    // Model, fit metrics and bias metric are read back from self and not from arguments, since
    // self already holds the defaults for missing values. With no fit_metrics passed,
    // arguments.fit_metrics is None while self.fit_metrics is a list holding the accuracy
    // function.
    steps.append(kw_call(steps::fit_segment_step_class.get(), {},
                         {{"model", self.attr("model")}, {"fit_metrics", self.attr("fit_metrics")},
                          {"bias_metric", self.attr("bias_metric")},
                          {"train_model_segment", arguments.train_model_segment}}));
    steps.append(kw_call(steps::rank_biased_segments_step_class.get(), {},
                         {{"cutoff", arguments.cutoff}}));
    // These bounds are fixed and do not follow the constructor arguments. With
    // min_cluster_size=300 the profiler still gets a group_threshold of 1000, while the
    // protected-statistics step below gets 300.
    steps.append(kw_call(steps::profiler_step_class.get(), {},
                         {{"descriptive_metric", imp("numpy.mean")}, {"index_threshold", nb::int_(20)},
                          {"limited_features_threshold", nb::float_(0.2)}, {"group_threshold", nb::int_(1000)}}));
    steps.append(kw_call(steps::protected_stats_step_class.get(), {},
                         {{"low_priv_sample_threshold", nb::float_(0.8)}, {"low_unpriv_sample_threshold", nb::float_(0.8)},
                          {"priv_skew_threshold", nb::float_(0.2)}, {"unpriv_skew_threshold", nb::float_(0.2)},
                          {"limited_features_threshold", nb::float_(0.2)}, {"correlation_threshold", nb::float_(0.2)},
                          {"proxy_threshold", nb::float_(0.5)}, {"group_threshold", arguments.min_cluster_size},
                          {"continuous_continuous_measure", arguments.continuous_continuous},
                          {"categorical_categorical_measure", arguments.categorical_categorical},
                          {"binary_continuous_measure", arguments.binary_continuous},
                          {"categorical_continuous_measure", arguments.categorical_continuous}}));
    return steps;
}

// The defaults are resolved and stored on self first, because default_source_steps reads model,
// fit_metrics and bias_metric from there. kwargs are not looked at here and go on to the base
// initialiser.
void init_bias_sources(nb::handle self, const SourceArguments &arguments, nb::dict kwargs) {
    nb::setattr(self, "model", truthy(arguments.identify_model) ? nb::borrow(arguments.identify_model) : id::default_model());
    nb::setattr(self, "fit_metrics", truthy(arguments.fit_metrics)
                                         ? nb::borrow(arguments.fit_metrics)
                                         : nb::object(bp::one_element_list(metrics::accuracy_function.get())));
    nb::setattr(self, "bias_metric", truthy(arguments.bias_metric) ? nb::borrow(arguments.bias_metric)
                                                                    : metrics::true_pos_rate_function.get());
    nb::setattr(self, "random_seed", arguments.random_seed);
    nb::setattr(self, "continuous_continuous_measure", arguments.continuous_continuous);
    nb::setattr(self, "categorical_categorical_measure", arguments.categorical_categorical);
    nb::setattr(self, "binary_continuous_measure", arguments.binary_continuous);
    nb::setattr(self, "categorical_continuous_measure", arguments.categorical_continuous);
    nb::setattr(self, "thresholds", id::thresholds_map());
    // Steps given by the caller replace the whole default list; nothing is merged. nr_groups,
    // cluster_labels, group_def, cutoff, train_model_segment and min_cluster_size then have no
    // effect, as they are used only to build the defaults.
    nb::object steps = truthy(arguments.steps) ? nb::borrow(arguments.steps) : nb::object(default_source_steps(self, arguments));
    // The same store object is seeded and then handed to the base initialiser, so the seeding is
    // done before the base sees it.
    nb::object store = id::chosen_store(arguments.store, arguments.pipeline);
    id::seed_metric_maps(store);
    id::init_identify_base(self, steps, store, arguments.pipeline, kwargs);
    id::warn_when_fitted(self);
}

// The name returned is the parent's, not this class's own, and None without a parent. When the
// parent is itself an IdentifyBiasSources the same function runs there, so the question climbs
// further up.
nb::object parent_algorithm_name(nb::handle self) {
    nb::object parent = self.attr("parent");
    if (!truthy(parent)) return nb::none();
    return parent.attr("get_algorithm_class_name")();
}

// The default fit step received its model when __init__ built the steps, so the parent's model has
// to be adopted before the base run works through them.
void run_bias_sources(nb::handle self) {
    id::adopt_parent_model(self);
    id::run_base(self);
}

// This only checks and builds nothing: steps must already be set on self, and an empty list raises
// NotImplementedError just as None does.
void init_steps_given(nb::handle self) {
    if (!truthy(self.attr("steps"))) raise(PyExc_NotImplementedError, "Pipeline must define steps");
}

// ------------------------------------------------------------ leakage

// The rows the group-label step grouped, one segment each, tagged with the
// measure the pipeline names.
void save_segments(nb::handle self, nb::handle tags) {
    // Both maps are keyed by segment label. The loop follows segment_masks, so every label there
    // needs an entry in segment_business_rules too, while a rule without a mask is passed over.
    // With no masks nothing is added to the pipeline.
    nb::object store = self.attr("store");
    nb::object masks = store.attr("segment_masks");
    nb::object rules = store.attr("segment_business_rules");
    zq::issues::SegmentRecord builder;
    for (nb::handle label : masks) {
        builder = zq::issues::SegmentRecord();
        builder.name = nb::borrow(label);
        // nb::set builds a new set from the given tags, so the records do not share one set
        // between them.
        builder.tags = nb::set(tags);
        builder.business_rule = nb::borrow(getitem(rules, label));
        builder.set_mask(getitem(masks, label));
        pipelines::add_segment(self, builder.make());
    }
}

// The tag is the Python name of the measure function: numpy.corrcoef gives a set holding
// "corrcoef", and None gives an empty set. Anything else passed in must have a __name__, which a
// functools.partial object, for one, does not.
nb::set tag_of(nb::handle measure) {
    nb::set tags;
    if (!measure.is_none()) tags.add(measure.attr("__name__"));
    return tags;
}

// The measure a custom-measure leakage pipeline names: its own leakage
// step's last one; with steps of the caller's, the last such step's.
nb::set custom_leakage_tags(nb::handle self) {
    // init_custom_leakage sets leakage_step only when it builds the default steps, so a missing
    // attribute means that the caller supplied the list.
    nb::object step = nb::getattr(self, "leakage_step", nb::none());
    if (step.is_none()) {
        nb::list steps = nb::borrow<nb::list>(imp("builtins.list")(self.attr("steps")));
        // The test comes before the decrement, so the unsigned position is valid in the loop body:
        // three steps are visited as 2, 1, 0, and an empty list is not entered. Only the top level
        // is searched, not the steps inside a nested pipeline. If none matches, the tag set stays
        // empty and the segments are still saved.
        for (size_t position = steps.size(); position-- > 0;)
            if (nb::hasattr(steps[position], "issue_measure_used")) {
                step = steps[position];
                break;
            }
    }
    return tag_of(step.is_none() ? nb::none() : nb::object(step.attr("issue_measure_used")));
}

// Shared by the three leakage classes. save_segments is reached by name on self, so one run
// function serves classes that bind different versions of it. It comes last because it reads the
// masks and rules of the finished grouping and, in the custom pipelines, the measure the leakage
// step used.
void run_leakage(nb::handle self) {
    id::adopt_parent_model(self);
    id::run_base(self);
    replaceable(self, "save_segments", kSubclassHook)();
}

nb::object group_label_step(nb::handle group_def, nb::handle nr_groups, nb::handle cluster_labels,
                            const char *first_definition) {
    nb::object definition = truthy(group_def) ? nb::borrow(group_def) : nb::object(id::two_list(first_definition, "feature_level"));
    return kw_call(steps::group_label_step_class.get(), {},
                   {{"group_def", definition}, {"nr_groups", nr_groups}, {"cluster_labels", cluster_labels}});
}

// Both leakage initialisers end here, after setting their own attributes. The tag is added once
// the base initialiser has run, so it goes on a pipeline whose base part is set up.
void finish_leakage(nb::handle self, nb::handle steps, nb::handle store, nb::handle pipeline, nb::dict kwargs) {
    nb::object chosen = id::chosen_store(store, pipeline);
    id::seed_metric_maps(chosen);
    id::init_identify_base(self, steps, chosen, pipeline, kwargs);
    pipelines::add_tag(self, "IdentifyDataLeakage");
}

void init_leakage(nb::handle self, nb::handle pipeline, nb::handle nr_groups, nb::handle cluster_labels,
                  nb::handle group_def, nb::handle steps, nb::handle store, nb::handle issue_metric,
                  nb::handle random_seed, nb::handle issue_threshold, nb::handle group_threshold, nb::dict kwargs) {
    // The same metric object is stored for save_segments, which takes the segment tag from it, and
    // handed to both default leakage steps. When the caller supplies steps, it is not passed to
    // them and only names the tag.
    nb::object metric = truthy(issue_metric) ? nb::borrow(issue_metric) : imp("numpy.corrcoef");
    nb::setattr(self, "issue_metric", metric);
    nb::setattr(self, "random_seed", random_seed);
    nb::setattr(self, "issue_threshold", issue_threshold);
    nb::setattr(self, "group_threshold", group_threshold);
    nb::object chosen_steps = nb::borrow(steps);
    if (!truthy(steps)) {
        nb::list defaults;
        defaults.append(group_label_step(group_def, nr_groups, cluster_labels, "cluster_level"));
        // The temporary list in the braces lives until the loop ends, so the plain handles taken
        // from it stay valid. Both classes take the same keywords, which lets one call build
        // either step.
        for (nb::handle leakage : {steps::target_leakage_step_class.get(),
                                   steps::demographic_leakage_step_class.get()})
            defaults.append(kw_call(leakage, {},
                                    {{"issue_metric", metric}, {"issue_threshold", issue_threshold},
                                     {"group_threshold", group_threshold}}));
        chosen_steps = defaults;
    }
    finish_leakage(self, chosen_steps, store, pipeline, kwargs);
}

// cat_cont stands before binary_cont here, the reverse of SourceArguments. As the members are all
// plain handles, a list filled in the wrong order compiles and silently gives a measure to the
// wrong kind of feature pair.
struct CustomLeakageArguments {
    nb::handle pipeline, nr_groups, cluster_labels, group_def, steps, store, cont_cont, cat_cat, cat_cont, binary_cont,
        random_seed, issue_threshold, group_threshold;
};

// The step class arrives as a function, so it is fetched only if default steps are needed. The
// target and demographic pipelines share this code and differ here in that class alone.
void init_custom_leakage(nb::object (*leakage_step_class)(), nb::handle self, const CustomLeakageArguments &arguments,
                         nb::dict kwargs) {
    nb::setattr(self, "random_seed", arguments.random_seed);
    nb::setattr(self, "issue_threshold", arguments.issue_threshold);
    nb::setattr(self, "group_threshold", arguments.group_threshold);
    nb::object chosen_steps = nb::borrow(arguments.steps);
    if (!truthy(arguments.steps)) {
        nb::object label_step = group_label_step(arguments.group_def, arguments.nr_groups, arguments.cluster_labels,
                                                 "cluster_level");
        nb::object leakage_step = kw_call(leakage_step_class(), {},
                                          {{"cont_cont_measure", arguments.cont_cont},
                                           {"cat_cat_measure", arguments.cat_cat},
                                           {"cat_cont_measure", arguments.cat_cont},
                                           {"binary_cont_measure", arguments.binary_cont},
                                           {"issue_threshold", self.attr("issue_threshold")},
                                           {"group_threshold", self.attr("group_threshold")}});
        // Only the default branch sets these two attributes; custom_leakage_tags takes the
        // presence of leakage_step as the sign that the default list is in use. The list below
        // holds the same two objects, so what the leakage step records on itself can be read
        // through self.leakage_step.
        nb::setattr(self, "label_step", label_step);
        nb::setattr(self, "leakage_step", leakage_step);
        nb::list defaults;
        defaults.append(label_step);
        defaults.append(leakage_step);
        chosen_steps = defaults;
    }
    finish_leakage(self, chosen_steps, arguments.store, arguments.pipeline, kwargs);
}

// ------------------------------------------------------------ binding

const char *const leakage_doc =
    "Evaluates the training dataset for feature leakage: the target leaking into a feature used by the model, and "
    "demographics leaked into a feature used by the model, with the option to segment the data before checking.\n\n"
    "pipeline: the parent pipeline whose store holds the dataset\n"
    "issue_metric: the correlation function (default numpy's corrcoef)\n"
    "nr_groups: the number of groups to form (default None)";

// The order must match the parameters of the __init__ lambda, whose handles the compiler cannot
// tell apart. The measure defaults are fetched once, when the class is defined, whereas a None for
// identify_model, fit_metrics or bias_metric is resolved at each construction.
Sig source_signature() {
    return Sig().self()
        .at("pipeline", "Optional[Pipeline]", nb::none())
        .at("identify_model", "Optional[Model]", nb::none())
        .at("train_model_segment", "bool", nb::bool_(false))
        .at("nr_groups", "Optional[int]", nb::none())
        .a("cluster_labels", nb::none())
        .at("group_def", "Optional[List[str]]", nb::none())
        .at("steps", "Optional[List[Union[Pipeline, Step]]]", nb::none())
        .at("store", "Optional[Store]", nb::none())
        .at("fit_metrics", "Optional[List]", nb::none())
        .a("bias_metric", nb::none())
        .at("cutoff", "float", nb::float_(0.4))
        .at("random_seed", "int", nb::int_(4))
        .at("continuous_continuous_measure", "MeasureCallback", measures::pearsons_measure.get())
        .at("categorical_categorical_measure", "MeasureCallback", measures::cramersv_measure.get())
        .at("binary_continuous_measure", "MeasureCallback", measures::pointbiserial_measure.get())
        .at("categorical_continuous_measure", "MeasureCallback", measures::rankbiserial_measure.get())
        .at("min_cluster_size", "int", nb::int_(1000))
        .stars("kwargs");
}

void def_bias_sources(ClassNs &pipeline) {
    pipeline.attr("TYPE", nb::str("identify"));
    pipeline.method("__init__", source_signature(),
                    [](nb::handle self, nb::handle pipeline, nb::handle identify_model, nb::handle train_model_segment,
                       nb::handle nr_groups, nb::handle cluster_labels, nb::handle group_def, nb::handle steps,
                       nb::handle store, nb::handle fit_metrics, nb::handle bias_metric, nb::handle cutoff,
                       nb::handle random_seed, nb::handle continuous_continuous, nb::handle categorical_categorical,
                       nb::handle binary_continuous, nb::handle categorical_continuous, nb::handle min_cluster_size,
                       nb::dict kwargs) {
                        init_bias_sources(self,
                                          {pipeline, identify_model, train_model_segment, nr_groups, cluster_labels,
                                           group_def, steps, store, fit_metrics, bias_metric, cutoff, random_seed,
                                           continuous_continuous, categorical_categorical, binary_continuous,
                                           categorical_continuous, min_cluster_size},
                                          kwargs);
                    });
    pipeline.method("get_algorithm_class_name", Sig().self(), &parent_algorithm_name);
    pipeline.classmethod("from_debias_pipeline",
                         Sig().self().at("debias_pipeline", "DebiasPipeline").at("identify_model", "Model", nb::none())
                             .stars("kwargs"),
                         &id::from_debias_pipeline);
    id::def_store_getters(pipeline);
    pipeline.method("auto_debias", Sig().self(), [](nb::handle) {},
                    "A placeholder for generating a default debias pipeline.");
    pipeline.method("run", Sig().self(), &run_bias_sources);
    pipeline.method("init_steps", Sig().self(), &init_steps_given);
}

void def_leakage_common(ClassNs &pipeline) {
    pipeline.attr("TYPE", nb::str("identify-feature-leak"));
    pipeline.method("run", Sig().self(), &run_leakage);
    id::def_store_getters(pipeline);
}

// Callers chain their own parameters onto the returned Sig, so these six after self come first in
// the leakage initialisers, and the C++ parameter lists must start in the same order.
Sig leakage_head() {
    return Sig().self()
        .at("pipeline", "Optional[Pipeline]", nb::none())
        .at("nr_groups", "Optional[int]", nb::none())
        .a("cluster_labels", nb::none())
        .at("group_def", "Optional[List[str]]", nb::none())
        .at("steps", "Optional[List[Union[Pipeline, Step]]]", nb::none())
        .at("store", "Optional[Store]", nb::none());
}

void def_leakage(ClassNs &pipeline) {
    def_leakage_common(pipeline);
    pipeline.method("__init__",
                    leakage_head().a("issue_metric", nb::none()).at("random_seed", "int", nb::int_(4))
                        .at("issue_threshold", "float", nb::float_(0.9)).at("group_threshold", "int", nb::int_(1000))
                        .stars("kwargs"),
                    &init_leakage);
    // The metric is read from self when the segments are saved, so one assigned to the pipeline
    // after construction changes the tag.
    pipeline.method("save_segments", Sig().self(),
                    [](nb::handle self) { save_segments(self, tag_of(self.attr("issue_metric"))); });
    pipeline.method("get_issues_all", Sig().self(), &id::both_leakage_tables);
}

// Only the keyword's name varies, not its position: leak_threshold=0.8 on the target pipeline
// arrives as the C++ issue_threshold and is stored as self.issue_threshold.
Sig custom_leakage_signature(const char *threshold_name) {
    return leakage_head()
        .at("cont_cont_measure", "MeasureCallback", measures::pearsons_measure.get())
        .at("cat_cat_measure", "MeasureCallback", measures::cramersv_measure.get())
        .at("cat_cont_measure", "MeasureCallback", measures::rankbiserial_measure.get())
        .at("binary_cont_measure", "MeasureCallback", measures::pointbiserial_measure.get())
        .at("random_seed", "int", nb::int_(4))
        .at(threshold_name, "float", nb::float_(0.9))
        .at("group_threshold", "int", nb::int_(1000))
        .stars("kwargs");
}

// As a template argument the step class function can be used in the __init__ lambda without a
// capture, and each instantiation gets a lambda of its own.
template <nb::object (*leakage_step_class)()>
void def_custom_leakage(ClassNs &pipeline, const char *threshold_name, const char *table_key) {
    def_leakage_common(pipeline);
    pipeline.method("__init__", custom_leakage_signature(threshold_name),
                    [](nb::handle self, nb::handle pipeline, nb::handle nr_groups, nb::handle cluster_labels,
                       nb::handle group_def, nb::handle steps, nb::handle store, nb::handle cont_cont,
                       nb::handle cat_cat, nb::handle cat_cont, nb::handle binary_cont, nb::handle random_seed,
                       nb::handle issue_threshold, nb::handle group_threshold, nb::dict kwargs) {
                        init_custom_leakage(leakage_step_class, self,
                                            {pipeline, nr_groups, cluster_labels, group_def, steps, store, cont_cont,
                                             cat_cat, cat_cont, binary_cont, random_seed, issue_threshold,
                                             group_threshold},
                                            kwargs);
                    });
    pipeline.method("save_segments", Sig().self(),
                    [](nb::handle self) { save_segments(self, custom_leakage_tags(self)); });
    // get_issues_all is called after this function has returned, so the closure holds its own copy
    // of the key instead of the pointer.
    std::string key = table_key;
    pipeline.method("get_issues_all", Sig().self(), [key](nb::handle self) { return id::store_entry(self, key.c_str()); });
}

// A template argument must be a compile-time constant. A Python class object is not, but a
// function that fetches it is, and the fetch then waits until a default step is built.
nb::object target_step_class() {
    return steps::target_custom_metric_leakage_step_class.get();
}
nb::object demographic_step_class() {
    return steps::demographic_custom_metric_leakage_step_class.get();
}

}  // namespace

ZQ_MODULE(init_core_pipelines_identify_pipeline, "zorq_quorvel.core.pipelines.identify_pipeline") {
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    nb::object bases = nb::make_tuple(m.attr("Pipeline"));
    ClassNs sources(m, "IdentifyBiasSources", "Segments the training dataset and evaluates each segment for bias.");
    // make turns the collected members into the class, so the def function has to run before it;
    // the same order holds for the three classes below.
    def_bias_sources(sources);
    m.attr("IdentifyBiasSources") = sources.make(bases);

    ClassNs leakage(m, "IdentifyLeakagePipeline", leakage_doc);
    def_leakage(leakage);
    m.attr("IdentifyLeakagePipeline") = leakage.make(bases);
    ClassNs target(m, "IdentifyTargetLeakagePipeline", leakage_doc);
    def_custom_leakage<target_step_class>(target, "leak_threshold", "target_leakage_data");
    m.attr("IdentifyTargetLeakagePipeline") = target.make(bases);
    ClassNs demographic(m, "IdentifyDemographicLeakagePipeline", leakage_doc);
    def_custom_leakage<demographic_step_class>(demographic, "issue_threshold", "demographic_leakage_data");
    m.attr("IdentifyDemographicLeakagePipeline") = demographic.make(bases);
}
