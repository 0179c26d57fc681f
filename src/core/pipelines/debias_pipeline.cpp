// Module zorq_quorvel.core.pipelines.debias_pipeline: where the bias of a
// model comes from (an identify phase) and how the model behaves after its
// training data has been repaired (a repair phase), measured against the
// data pipeline it is built on.
#include "core/models/model.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/steps/metrics_steps.h"
#include "core/pipelines/steps/kpis.h"
#include "core/pipelines/steps/fit_model.h"
#include "core/pipelines/steps/calculate_metrics.h"
#include "core/pipelines/data_pipeline.h"
#include "core/pipelines/debias_pipeline.h"
#include "core/pipelines/bias_pipeline_support.h"

using namespace zq;
namespace bp = zq::bias_pipelines;

namespace {

// Identify phase, then the repair phase with the repaired-model steps; the
// indicator step closes every run that has an identify phase.
nb::object composed_steps(nb::handle self, nb::handle store, nb::handle steps, nb::handle identify, nb::handle repair,
                          nb::handle refit) {
    bool identifies = !identify.is_none(), repairs = !repair.is_none();
    // With neither phase, the caller's steps are passed on unchanged, even when they are None. As
    // soon as one phase is given, the steps argument is ignored. Identify alone yields identify,
    // fit, metrics, indicators; repair alone yields repair, fit repaired, repaired metrics, change
    // statistics; both yield identify, repair, fit repaired, repaired metrics, change statistics,
    // indicators.
    if (!identifies && !repairs) return nb::borrow(steps);
    nb::list composed;
    if (identifies) composed.append(identify);
    if (repairs) {
        composed.append(repair);
        // The repaired dataset does not exist yet while this list is composed, so the fit and
        // metrics steps get no data here, unlike their counterparts in the other branch. They must
        // come after the repair phase.
        composed.append(steps::fit_repaired_model_step_class.get()());
        composed.append(steps::repaired_metrics_step_class.get()());
        // The baseline is read from self, so the constructor has to set data_pipeline before it
        // calls this function.
        composed.append(kw_call(steps::change_stats_step_class.get(), {},
                                {{"baseline_pipeline", self.attr("data_pipeline")}}));
    } else {
        // The constructor never puts dataset or bias_params into the store itself. They must
        // already be reachable through it, either from the data pipeline's store as its parent or
        // because the caller's own store holds them.
        nb::object dataset = store.attr("dataset");
        composed.append(kw_call(steps::fit_model_step_class.get(),
                                {dataset.attr("features_training"), dataset.attr("target_training")}, {{"refit", refit}}));
        composed.append(kw_call(steps::calculate_metrics_step_class.get(), {},
                                {{"x", dataset.attr("features_validation")},
                                 {"pred", nb::none()},
                                 {"label", dataset.attr("target_validation")},
                                 {"protected", dataset.attr("protected_validation")},
                                 {"bias_params", store.attr("bias_params")},
                                 {"metrics", self.attr("metrics")}}));
    }
    if (identifies) composed.append(steps::debias_pipeline_kpis_step_class.get()());
    return composed;
}

// The order matters: composed_steps reads metrics and data_pipeline from self and the dataset from
// the chosen store, so these come first. The composed list is then handed to the base constructor
// as steps, and the work that needs the pipeline's id or log follows.
void init_debias_pipeline(nb::handle self, nb::handle data_pipeline, nb::handle metrics, nb::handle store, nb::handle steps,
                          nb::handle identify, nb::handle repair, nb::handle random_seed, nb::handle refit, nb::dict kwargs) {
    nb::setattr(self, "metrics", truthy(metrics) ? nb::borrow(metrics) : bp::default_metric_list());
    if (data_pipeline.is_none())
        raise_value_error("The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated");
    nb::setattr(self, "model", data_pipeline.attr("get_model")());
    nb::setattr(self, "random_seed", random_seed);
    nb::setattr(self, "data_pipeline", data_pipeline);
    nb::setattr(self, "identify_pipeline", identify);
    nb::setattr(self, "repair_pipeline", repair);
    // Only None leads to a new store; any other value is taken as the caller's store. A new one is
    // linked to the data pipeline's store as its parent, which is how the dataset and bias
    // parameters are found.
    bool own_store = store.is_none();
    nb::object chosen = own_store ? kw_call(pipeline_store::store_class.get(), {}, {{"parent_store", data_pipeline.attr("store")}})
                                  : nb::borrow(store);
    nb::object chosen_steps = composed_steps(self, chosen, steps, identify, repair, refit);
    chosen.attr("set_default")("repaired_datasets", nb::list());
    chosen.attr("set_default")("thresholds", nb::list());
    for (const char *key : {"computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"})
        chosen.attr("set_default")(key, nb::dict());
    // the debias indicators live in a map of this pipeline's own, so the data
    // pipeline's map keeps the baseline they are compared with
    if (own_store)
        nb::setattr(chosen, "kpis", nb::dict());
    else
        chosen.attr("set_default")("kpis", nb::dict());

    bp::init_base(self,
                  bp::with_arguments(kwargs, {{"steps", chosen_steps}, {"parent_pipeline", data_pipeline}, {"store", chosen}}));
    // A phase may be None or something other than a pipeline, and those are skipped. A phase that
    // already has a parent keeps it, so an identify pipeline reused in a second debias pipeline
    // stays attached to the first. The id is available only after init_base.
    for (nb::handle phase : {identify, repair})
        if (zq::isinstance(phase, pipelines::pipeline_class.get()) && !truthy(phase.attr("parent_id"))) nb::setattr(phase, "parent_id", self.attr("id"));
    pipelines::add_tag(self, "debias pipeline");
    if (models::fitted_by_user(self.attr("model"))) self.attr("log").attr("warning")(bp::fitted_model_warning());
}

// With a repair phase the model is refitted on the repaired data, so the
// baseline predictions come from a copy of the model as it stands before.
void run_debias(nb::handle self) {
    nb::object store = self.attr("store");
    nb::object model = self.attr("model");
    // The copy has to be taken before the run, and it has to be deep: a plain reference would
    // follow the refit and no longer give baseline predictions. Without a repair phase, or when
    // model_fitted is absent or None, there is no earlier state to keep and nothing is stored.
    if (!self.attr("repair_pipeline").is_none() && !nb::getattr(model, "model_fitted", nb::none()).is_none())
        nb::setattr(store, "baseline_model", imp("copy.deepcopy")(model));
    pipelines::run_pipeline(self);
}

// The latest repaired dataset: the one the refit and the metrics used.
nb::object latest_repaired_dataset(nb::handle self) { return getitem(bp::store_value(self, "repaired_datasets"), -1); }

// ------------------------------------------------------------ thresholds

const std::pair<const char *, const char *> threshold_definitions[] = {
    {"index_threshold",
     "%, used in profiler method: if a group indexes for a feature above this threshold relative to the average, then it is "
     "highlighted as such"},
    {"limited_features_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unprivileged class is lower than that for "
     "the privileged class by more than this threshold, then issue detected"},
    {"group_threshold",
     "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then any findings for "
     "this group are inconclusive"},
    {"low_priv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class in this group is outside this "
     "threshold then issue found"},
    {"low_unpriv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged class in this group is outside this "
     "threshold then issue found"},
    {"priv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out of total unprivileged vs. its "
     "privileged equivalent is outside this threshold of difference then issue found"},
    {"unpriv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out of total privileged vs. its "
     "unprivileged equivalent is outside this threshold of difference then issue found"},
    {"correlation_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for unprivileged group vs. "
     "privileged group outside this threshold then issue identified, see docs"},
    {"proxy_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside this threshold "
     "then feature possible proxy for demographic, see docs"},
};

// Keeps the recorded thresholds that come from the two identify steps and have a definition above,
// drops duplicates and joins the definitions on. The result has the columns threshold, value and
// definition. If index_threshold is recorded twice with 120 and once with 130, it gets two rows;
// without matching records there are no rows.
nb::object thresholds_frame(nb::handle self) {
    nb::object records = self.attr("store").attr("thresholds");
    // This option is process-wide and stays in force after the call. By default pandas shortens
    // text beyond 50 characters when it prints a frame, which would cut off the definitions.
    imp("pandas.set_option")("max_colwidth", 200);
    nb::list names, definitions;
    for (const auto &[name, definition] : threshold_definitions) {
        names.append(nb::str(name));
        definitions.append(nb::str(definition));
    }
    // The set removes repeated pairs, so recorded values have to be hashable: a list as a value
    // would raise a TypeError. It also means the row order is not fixed and callers should not
    // rely on it.
    nb::object pairs = imp("builtins.set")();
    for (nb::handle record : records) {
        // (step name, threshold name, value), as steps record their parameters
        auto [step_name, threshold_name, value] = unpack_to<3>(record);
        // Steps are recognised by the text of their recorded name. Renaming one of them without
        // changing these strings would drop its thresholds from the result without an error.
        bool from_identify = py_eq(step_name, nb::str("ProfilerStep")) || py_eq(step_name, nb::str("ProtectedStatsStep"));
        if (from_identify && py_contains(names, threshold_name)) pairs.attr("add")(nb::make_tuple(threshold_name, value));
    }
    nb::handle frame = imp("pandas.DataFrame");
    nb::list columns;
    columns.append(nb::str("threshold"));
    columns.append(nb::str("value"));
    // pandas refuses to build a frame from a set, so the pairs are turned into a list first.
    nb::object values = kw_call(frame, {steps::copied_list(pairs)}, {{"columns", columns}});
    nb::dict definition_columns;
    definition_columns["threshold"] = names;
    definition_columns["definition"] = definitions;
    nb::list key;
    key.append(nb::str("threshold"));
    // Every name on the left passed the check against the definitions, and each name occurs there
    // once. The join therefore neither leaves a definition blank nor multiplies rows. A second
    // entry with the same name in threshold_definitions would break that.
    return kw_call(values.attr("merge"), {frame(definition_columns)}, {{"how", nb::str("left")}, {"left_on", key}, {"right_on", key}});
}

nb::object thresholds_json(nb::handle self) {
    // The split layout gives columns, index and data as separate lists, so the column names are
    // not repeated for each row.
    return kw_call(thresholds_frame(self).attr("to_json"), {}, {{"orient", nb::str("split")}});
}

// ------------------------------------------------------------ source-bias evaluation step

// What the repaired-data analysis leaves that the running pipeline keeps: the
// segments and summaries of the identify method, the metric maps, and the
// dataset and bias parameters they were computed on.
const char *const copied_keys[] = {"segment_masks",          "all_segment_labels",     "repaired_datasets",
                                   "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                                   "proxy_dataframe_clean",  "corr_dataframe_clean",   "issues_dataframe_final",
                                   "issues_summary",         "computed_metrics",       "diff_metrics",
                                   "protected_metrics",      "dataset",                "bias_params"};

// Repeats the identify analysis on repaired data: a data pipeline is run on the latest repaired
// dataset, a debias pipeline with the same identify phase is run on top of it, and its results
// move into the store of the running pipeline. The debias pipeline must have produced a repaired
// dataset before this; with an empty list the lookup of the last one raises.
void execute_evaluate_sources(nb::handle pipeline, nb::handle debias_class) {
    nb::object debias = pipeline.attr("debias_pipeline");
    nb::object data = pipeline.attr("data_pipeline");
    nb::object identify = pipeline.attr("identify_pipeline");
    // the latest repaired dataset, the one the debias run fitted and measured
    nb::object repaired = getitem(debias.attr("store").attr("repaired_datasets"), -1);
    nb::object repaired_data = kw_call(pipelines::data_pipeline_class.get(), {},
                                       {{"dataset", repaired},
                                        {"bias_params", data.attr("store").attr("bias_params")},
                                        {"model", data.attr("model")},
                                        {"metrics", data.attr("metrics")},
                                        {"encoder", data.attr("encoder")},
                                        {"record_to_db", nb::bool_(false)}});
    // Run before the debias pipeline is built on it, so that the store which becomes the parent
    // already holds the results for the repaired data.
    repaired_data.attr("run")();
    // No repair phase is given, so composed_steps takes the branch that fits and measures on the
    // store's own dataset, which here is the repaired one. With no store given either, the new
    // pipeline makes its own, and the results are collected from there.
    nb::object repaired_debias = kw_call(debias_class, {},
                                         {{"data_pipeline", repaired_data},
                                          {"metrics", debias.attr("metrics")},
                                          {"identify_pipeline", identify},
                                          {"record_to_db", nb::bool_(false)}});
    nb::object source_store = repaired_debias.attr("store");
    // The encoder of the original debias run takes precedence over the one inherited from the
    // repaired data pipeline. It is optional, hence the check, and has to be in place before the
    // run.
    if (nb::hasattr(debias.attr("store"), "encoder")) nb::setattr(source_store, "encoder", debias.attr("store").attr("encoder"));
    repaired_debias.attr("run")();

    nb::object store = pipeline.attr("store");
    // There is no fallback for a missing entry, so a name belongs in copied_keys only if the
    // repeated run can supply it. Afterwards the dataset entry of the running pipeline is the
    // repaired dataset.
    for (const char *key : copied_keys) nb::setattr(store, key, source_store.attr(key));
    nb::object name = pipeline.attr("name"), source_name = repaired_debias.attr("name");
    for (const char *key : {"computed_metrics", "diff_metrics", "protected_metrics"}) {
        nb::object metrics = store.attr(key);
        // The metric maps are keyed by pipeline name, and the results arrive under the name of the
        // helper pipeline. An entry {"helper": m} becomes {"evaluation": m}, so lookups by the
        // running pipeline's name find it. The two names must differ, since the deletion would
        // otherwise remove the entry just written.
        metrics[name] = metrics[source_name];
        metrics.attr("__delitem__")(source_name);
    }
}

// ------------------------------------------------------------ binding

void def_construction(ClassNs &pipeline) {
    // Arguments reach init_debias_pipeline by position: identify_pipeline and repair_pipeline
    // arrive there as identify and repair, so both lists must keep the same order. A missing
    // data_pipeline is accepted by the signature but raises a ValueError in the constructor.
    pipeline.method("__init__",
                    Sig().self().at("data_pipeline", "DataPipeline", nb::none()).at("metrics", "List", nb::none())
                        .at("store", "Store", nb::none()).at("steps", "List", nb::none())
                        .at("identify_pipeline", "Pipeline", nb::none()).at("repair_pipeline", "Pipeline", nb::none())
                        .a("random_seed", nb::int_(4)).a("refit", nb::bool_(false)).stars("kwargs"),
                    &init_debias_pipeline);
    // Nothing is left to build: the constructor has already composed the steps from the phases, or
    // passed on the caller's, by the time the base receives them.
    pipeline.method("init_steps", Sig().self(), [](nb::handle) {});
}

// Keeps the model as it stands before a repair refits it (see run_debias).
void def_run(ClassNs &pipeline) { pipeline.method("run", Sig().self(), &run_debias); }

void def_getters(ClassNs &pipeline) {
    bp::def_params_by_key(pipeline);
    bp::def_store_getter(pipeline, "get_debias_params_all", "bias_params", "used to return all bias params artefacts in project");
    bp::def_store_getter(pipeline, "get_dataset", "dataset");
    // The constructor starts this list empty, so there is a dataset to return only after a repair
    // has added one.
    pipeline.method("get_repaired_dataset", Sig().self(),
                    &latest_repaired_dataset,
                    "The latest repaired dataset, the one the repaired model was fitted on.");
    bp::def_model_getters(pipeline, "Model");
    bp::def_auto_debias(pipeline);
    pipeline.method("get_thresholds", Sig().self().returns("pd.DataFrame"), &thresholds_frame,
                    "Returns a user friendly dataframe");
    pipeline.method("get_thresholds_json", Sig().self(), &thresholds_json);
    // The constructor creates no defaults for the profiler, issue, sampling, proxy and correlation
    // entries, so these getters depend on an identify phase having stored them. The indicators
    // differ: their map exists from construction on.
    bp::def_store_getter(pipeline, "get_profiler", "profiler_dataframe_clean");
    bp::def_store_getter(pipeline, "get_profiler_top5", "profiler_dataframe_top5");
    bp::def_store_getter(pipeline, "get_issues_summary", "issues_summary");
    bp::def_store_getter(pipeline, "get_issues_list", "issues_dataframe_final");
    bp::def_store_getter(pipeline, "get_sampling_summary", "sampling_dataframe_clean");
    bp::def_store_getter(pipeline, "get_proxy_summary", "proxy_dataframe_clean");
    bp::def_store_getter(pipeline, "get_corr_summary", "corr_dataframe_clean");
    bp::def_store_getter(pipeline, "get_kpis", "kpis");
    pipeline.method("get_identify_segment_all_labels", Sig().self(), [](nb::handle self) { return bp::identified_labels(self.attr("store")); });
    pipeline.method("get_identify_segment_by_label", Sig().self().a("name"),
                    [](nb::handle self, nb::handle name) { return bp::identified_segment_rows(self.attr("store"), name); },
                    "Returns the rows in the dataset that were flagged by an identify\n"
                    "method from the training dataset based on the segment label");
}

// `debias_class` builds the debias run repeated on the repaired data.
void def_step(ClassNs &step, nb::handle debias_class) {
    // The capture owns a reference to the class, which keeps it alive as long as the method
    // exists; a bare handle would not. Of the arguments, only the pipeline is used.
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").returns(nb::none()),
                [debias = nb::borrow(debias_class)](nb::handle, nb::handle, nb::handle pipeline) {
                    execute_evaluate_sources(pipeline, debias);
                });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_debias_pipeline, "zorq_quorvel.core.pipelines.debias_pipeline") {
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    ClassNs pipeline(m, "DebiasPipeline", "The DebiasPipeline calculates metrics on the Repaired datasets");
    pipeline.attr("TYPE", nb::str("debias"));
    def_construction(pipeline);
    def_getters(pipeline);
    def_run(pipeline);
    // The class has to be bound before the step is defined, because def_step fetches it from the
    // module to build the repeated run.
    m.attr("DebiasPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
    ClassNs step(m, "EvaluateSourcesBiasStep", "Apply an identify method on a repaired dataset");
    def_step(step, m.attr("DebiasPipeline"));
    pipelines::evaluate_sources_bias_step_class.define(m, step.make_abc(nb::make_tuple(m.attr("Step"))));
}
