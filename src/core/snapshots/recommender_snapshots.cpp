// Module zorq_quorvel.core.snapshots.recommender_snapshots: in-memory
// snapshots of recommender data and their accuracy scan, which is recorded in
// the store like every pipeline scan.
#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "core/snapshots/typed_snapshot_support.h"

using namespace zq;
using namespace zq::snapshots;

namespace {

constexpr PackageModule recommender_pipelines{"zorq_quorvel.core.pipelines.recommender_pipelines"};
constexpr PackageModule recommender_snapshots_module{"zorq_quorvel.core.snapshots.recommender_snapshots"};
// Filled by define() when the module is initialised and read by create_recommender at each call,
// so the manager's functions can be compiled above the point where the class is made.
ModuleObject recommender_snapshot_class{recommender_snapshots_module, "RecommenderSnapshot"};

// Runs the accuracy pipeline as a recorded scan. The pipeline class is looked up before
// recorded_pipeline_scan is entered, so an analysis that is not available raises
// NotImplementedError with no permission asked and no scan record started that would then have to
// be marked failed.
nb::object scan_accuracy_metrics(nb::handle self, nb::handle issue_storage_limit, nb::dict kwargs) {
    nb::object pipeline_class = required_pipeline(recommender_pipelines,
                                                  "RecommenderAccuracyMetricsScanPipeline",
                                                  "recommender accuracy metrics analysis");
    // A handle does not own what it points to; this owned reference keeps the snapshot alive while
    // the pipeline runs. The lambda captures by reference, which holds because
    // recorded_pipeline_scan calls it before returning.
    nb::object self_ref = nb::borrow(self);
    return recorded_pipeline_scan(self, "RECOMMENDER_METRICS", nb::str("scan_accuracy_metrics"), [&](nb::handle) {
        // The caller's further keywords travel as one dictionary under metric_kwargs and are not
        // merged into the pipeline's own arguments. A keyword named `dataset` therefore does not
        // clash here, unlike in run_pipeline_frames.
        nb::object pipeline = kw_call(pipeline_class, {},
                                      {{"dataset", self_ref.attr("dataset")},
                                       {"issue_storage_limit", issue_storage_limit},
                                       {"index_col", self_ref.attr("dataset").attr("user_identifier")},
                                       {"metric_kwargs", kwargs}});
        pipeline.attr("run")();
        PipelineRun run;
        // SCAN_FINISHED hands this list to the event handlers, while the caller receives only
        // run.result. A pipeline that is run but not appended would be missing from what the
        // handlers get.
        run.pipelines.append(pipeline);
        // The frames are made inside the recorded work, so a Python error while reading or
        // converting the results also marks the scan as failed.
        run.result = frames_of(pipeline_results(pipeline));
        return run;
    });
}

// create(): each identifier the caller leaves out comes from the current
// pipeline details; further keywords go to the record.
nb::object create_recommender(nb::handle manager, nb::handle name, nb::handle dataset,
                              nb::handle comparison_dataset, nb::handle pipeline_id, nb::handle pipeline_run_id,
                              nb::dict params) {
    // May be None; the identifiers the caller left out then stay None.
    nb::object details = config::get_pipeline_details();
    nb::object chosen_pipeline = nb::borrow(pipeline_id), chosen_run = nb::borrow(pipeline_run_id);
    // The two identifiers are filled separately. With details of name "p" and run_id "7", a call
    // that gives only pipeline_id "a" yields pipeline "a" with run "7".
    if (chosen_pipeline.is_none() && !details.is_none()) chosen_pipeline = details.attr("name");
    if (chosen_run.is_none() && !details.is_none()) chosen_run = details.attr("run_id");
    nb::dict arguments;
    // Set although it is None, so that the check below refuses an `id` among the further keywords.
    arguments["id"] = nb::none();
    arguments["name"] = name;
    arguments["dataset"] = dataset;
    arguments["comparison_dataset"] = comparison_dataset;
    arguments["project"] = manager.attr("_project");
    arguments["pipeline_id"] = chosen_pipeline;
    // The argument called pipeline_run_id in create() is called run_id on the record.
    arguments["run_id"] = chosen_run;
    // Refuses to overwrite what was set above. For example, `project` in the further keywords is a
    // TypeError, so a snapshot made here keeps the project of its manager, and `run_id` has to be
    // given as pipeline_run_id.
    for (auto [key, value] : params) {
        if (arguments.contains(key))
            raise_type_error("RecommenderSnapshot() got multiple values for keyword argument '" + zq::str(key) + "'");
        arguments[key] = value;
    }
    return call_kw(recommender_snapshot_class.get(), nb::tuple(), arguments);
}

// Of the parameters described here the signature declares only issue_storage_limit; the others,
// such as k and relevance_threshold, arrive in kwargs. Their defaults are plain text here, so
// editing this string changes no behaviour.
const char *const SCAN_DOC =
    "Score the dataset's recommendations against the users' engagement with every recommender metric, and\n"
    "report each metric outside its interval as an issue.\n\n"
    "Parameters (keywords; those left out come from the configuration, else these defaults):\n"
    "    issue_storage_limit: the most issues kept.\n"
    "    relevance_threshold=4.0: the score from which an item counts as relevant, applied to the\n"
    "        recommendation and the engagement scores alike (4.0 suits ratings of 1 to 5; pass 0.5 for\n"
    "        scores in [0, 1]). precision, recall_score, f1_score, map_at_k and mar_at_k count relevant\n"
    "        items by it; when no score of a frame reaches it the scan logs a warning naming the\n"
    "        threshold and the scores' range. coverage keeps its own threshold (0.5) unless\n"
    "        relevance_threshold is passed, so the scan reports what coverage() gives on the same frames.\n"
    "    k=3: the length of each user's top list for map_at_k, mar_at_k, ndcg, personalisation and\n"
    "        intra_list_similarity. map_at_k and mar_at_k average over the users that have a relevant\n"
    "        item in their top k; the others are left out.\n"
    "    metric_filter=None: the names of the metrics to compute (all of the registry by default); a\n"
    "        name of no metric (here or in metric_thresholds) is refused naming the nearest one.\n"
    "    threshold_interval=None: the interval every metric is tested against. Left out, each\n"
    "        metric is tested against (0.5, 1.0) on both sides, except the errors mae and rmse,\n"
    "        whose high values are the problem: they are tested above 1.0 only (a mean error of a\n"
    "        whole point on the rating scale), so a recommender whose scores equal the engagement\n"
    "        has no error issue.\n"
    "    metric_thresholds=None: a map from metric name to its own (lower, upper) interval.\n"
    "    ignore_lower_threshold=False, ignore_upper_threshold=False: leave that side untested\n"
    "        (the error metrics keep their side when no interval is given).\n"
    "    pred_test=None, label_test=None: recommendation and engagement frames of a later period;\n"
    "        concept_drift, prediction_drift and reconstruction_loss need them and are left out without.\n"
    "The user and item columns are the dataset's user_identifier and item_identifier; a name no\n"
    "metric or test takes is refused.\n\n"
    "Returns (segments, issues, aggregates) as data frames.";

void def_scan(ClassNs &ns, nb::handle module) {
    nb::object scan = ns.function(
        "scan_accuracy_metrics",
        snapshot_scans::method_parameter(Sig().self(), snapshot_scans::shared_parameters::issue_storage_limit, module,
                                         snapshot_scans::MethodForm::Annotated)
            .stars("kwargs")
            .returns("ScanResult"),
        &scan_accuracy_metrics,
        SCAN_DOC);
    // Stores the wrapped function in the class namespace, so arguments left out are looked up in
    // the configuration before the scan runs.
    ns.ns["scan_accuracy_metrics"] = config::use_config_for_missing_args(scan);
}

void def_manager(nb::module_ &m) {
    ClassNs ns(m, "RecommenderSnapshotManager");
    def_manager_base(ns);
    // name and dataset have no default and must be given. The lambda takes its arguments in the
    // order of this signature, with pipeline_run_id arriving as run_id, so the two lists have to
    // change together.
    ns.method("create",
              Sig().self().kw("name").kw("dataset").kw("comparison_dataset", nb::none()).kw("pipeline_id", nb::none())
                  .kw("pipeline_run_id", nb::none()).stars("params"),
              [](nb::handle self, nb::handle name, nb::handle dataset, nb::handle comparison, nb::handle pipeline_id,
                 nb::handle run_id, nb::dict params) {
                  return create_recommender(self, name, dataset, comparison, pipeline_id, run_id, params);
              });
    m.attr("RecommenderSnapshotManager") = ns.make();
}

}  // namespace

ZQ_MODULE(init_core_snapshots_recommender_snapshots, "zorq_quorvel.core.snapshots.recommender_snapshots") {
    def_typed_module_names(m);
    ClassNs ns(m, "RecommenderSnapshot");
    def_typed_identity(ns, m, "RecommenderSnapshot");
    def_scan(ns, m);
    // def_scan has to come first, since the class is built from the namespace as it stands here.
    // define() also fills recommender_snapshot_class, without which create() would have no class
    // to call.
    recommender_snapshot_class.define(m, ns.make_dataclass(typed_fields(/*shared_store=*/false)));
    def_manager(m);
}
