// Module zorq_quorvel.core.snapshots.embeddings_snapshots: in-memory
// snapshots of item embeddings and their drift scan.
#include "core/pipelines/embeddings_pipelines/identify_embeddings_drift_issues_pipeline.h"
#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "core/snapshots/typed_snapshot_support.h"

using namespace zq;
using namespace zq::snapshots;

namespace {

constexpr PackageModule embeddings_pipelines{"zorq_quorvel.core.pipelines.embeddings_pipelines"};

// Runs the drift pipeline on the snapshot's two datasets and returns three frames. It goes
// straight to run_pipeline_frames, not through recorded_pipeline_scan as the recommender's
// accuracy scan does, so this path itself neither asks for permission nor announces SCAN_STARTED
// or SCAN_FINISHED.
nb::object scan_drift_metrics(nb::handle self, nb::handle issue_storage_limit, nb::handle ignore_lower_threshold,
                              nb::handle ignore_upper_threshold, nb::handle metric_filter, nb::dict kwargs) {
    // Tested first, so a snapshot without a comparison dataset gets this ValueError even where the
    // drift analysis itself is not available.
    if (self.attr("comparison_dataset").is_none())
        raise_value_error("This snapshot needs a comparison dataset in order to be able to run a drift metrics scan.");
    nb::object pipeline_class = required_pipeline(embeddings_pipelines,
                                                  "EmbeddingsDriftScanPipeline", "embeddings drift analysis");
    // Needs the class found above and has to come before run_pipeline_frames, which builds and
    // runs the pipeline. kwargs holds just the keywords that are not among the four named
    // parameters.
    zq::embeddings_pipeline::name_unused_keywords("scan_drift_metrics", pipeline_class, kwargs, true);
    nb::dict arguments;
    arguments["dataset"] = self.attr("dataset");
    arguments["comparison_dataset"] = self.attr("comparison_dataset");
    arguments["issue_storage_limit"] = issue_storage_limit;
    arguments["ignore_lower_threshold"] = ignore_lower_threshold;
    arguments["ignore_upper_threshold"] = ignore_upper_threshold;
    arguments["metric_filter"] = metric_filter;
    // add_extras merges kwargs into this same dictionary before the pipeline is built. A key
    // already set above is a TypeError there and does not replace the snapshot's value: a further
    // `dataset` keyword cannot swap the dataset.
    return run_pipeline_frames(pipeline_class, "EmbeddingsDriftScanPipeline", arguments, kwargs);
}

// threshold_interval and metric_thresholds are described here but not declared in SCAN_PARAMETERS:
// they arrive in kwargs and reach the pipeline from there.
const char *const SCAN_DOC =
    "Measure how far the comparison dataset's embeddings have drifted from the base dataset's with every\n"
    "encoding metric, and report each metric outside its interval as an issue.\n\n"
    "Parameters (keywords; those left out come from the configuration, else these defaults):\n"
    "    issue_storage_limit: the most issues kept.\n"
    "    ignore_lower_threshold=False, ignore_upper_threshold=True: leave that side of a caller's\n"
    "        interval untested (the default intervals test each metric on its own side).\n"
    "    metric_filter=None: the names of the metrics to compute (encoding_drift and hypercube_iou).\n"
    "    threshold_interval=None: one (lower, upper) interval for every metric.\n"
    "    metric_thresholds=None: a map from metric name to its own (lower, upper) interval.\n"
    "A name in metric_filter or metric_thresholds that names no metric is refused naming the nearest\n"
    "one; a further keyword that nothing reads is refused (TypeError) naming the nearest one.\n"
    "Without an interval from the caller each metric is judged against what it gives for two samples\n"
    "of the base set: the base set is split at random, 20 times, into parts whose sizes stand as the\n"
    "two datasets' do, and encoding_drift is flagged above the splits' mean plus four standard\n"
    "deviations (scaled to the datasets' sizes), hypercube_iou below exp(mean - 4 standard deviations)\n"
    "of the splits' logarithms. So the bounds fit embeddings of any dimension and sample size: two\n"
    "samples of one topic pass, a new topic is flagged. The intervals used are the aggregates'\n"
    "thresholds. A base set of fewer than 4 rows keeps the fixed (0.0, 0.1) and (0.5, 1.0).\n\n"
    "Returns (segments, issues, aggregates) as data frames.";

// scan_drift_metrics' keyword-only parameters, as the other scans declare them
constexpr snapshot_scans::ScanParameters<4> SCAN_PARAMETERS = {
    &snapshot_scans::shared_parameters::issue_storage_limit, &snapshot_scans::shared_parameters::lower_tested,
    &snapshot_scans::shared_parameters::upper_ignored, &snapshot_scans::shared_parameters::metric_filter};

// The signature lists self, the four entries of SCAN_PARAMETERS and then kwargs, the order in
// which scan_drift_metrics takes its arguments. A new parameter has to go into both at the same
// place.
void def_scan(ClassNs &ns, nb::handle module) {
    nb::object scan = ns.function(
        "scan_drift_metrics",
        snapshot_scans::execute_parameters(Sig().self(), SCAN_PARAMETERS, module).stars("kwargs").returns("ScanResult"),
        &scan_drift_metrics,
        SCAN_DOC);
    // The class namespace gets the wrapped function, so a call through the snapshot has its
    // missing arguments filled from the configuration before the C++ function sees them.
    ns.ns["scan_drift_metrics"] = config::use_config_for_missing_args(scan);
}

}  // namespace

ZQ_MODULE(init_core_snapshots_embeddings_snapshots, "zorq_quorvel.core.snapshots.embeddings_snapshots") {
    def_typed_module_names(m);
    ClassNs ns(m, "EmbeddingsSnapshot");
    def_typed_identity(ns, m, "EmbeddingsSnapshot");
    // Has to come before make_dataclass, which builds the class from what the namespace holds by
    // then.
    def_scan(ns, m);
    m.attr("EmbeddingsSnapshot") = ns.make_dataclass(typed_fields(/*shared_store=*/true));
    def_details_manager(m, "EmbeddingsSnapshotManager", "EmbeddingsSnapshot");
}
