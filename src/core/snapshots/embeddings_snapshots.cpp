// Module zorq_quorvel.core.snapshots.embeddings_snapshots: in-memory
// snapshots of item embeddings and their drift scan.
#include "core/snapshots/typed_snapshot_support.h"

using namespace zq;
using namespace zq::snapshots;

namespace {

constexpr PackageModule embeddings_pipelines{"zorq_quorvel.core.pipelines.embeddings_pipelines"};

nb::object scan_drift_metrics(nb::handle self, nb::handle issue_storage_limit, nb::handle ignore_lower_threshold,
                              nb::handle ignore_upper_threshold, nb::handle metric_filter, nb::dict kwargs) {
    if (self.attr("comparison_dataset").is_none())
        raise_value_error("This snapshot needs a comparison dataset in order to be able to run a drift metrics scan.");
    nb::object pipeline_class = required_pipeline(embeddings_pipelines,
                                                  "EmbeddingsDriftScanPipeline", "embeddings drift analysis");
    nb::dict arguments;
    arguments["dataset"] = self.attr("dataset");
    arguments["comparison_dataset"] = self.attr("comparison_dataset");
    arguments["issue_storage_limit"] = issue_storage_limit;
    arguments["ignore_lower_threshold"] = ignore_lower_threshold;
    arguments["ignore_upper_threshold"] = ignore_upper_threshold;
    arguments["metric_filter"] = metric_filter;
    return run_pipeline_frames(pipeline_class, "EmbeddingsDriftScanPipeline", arguments, kwargs);
}

void def_scan(ClassNs &ns, nb::handle module) {
    nb::object scan = ns.function(
        "scan_drift_metrics",
        Sig().self().kwt("issue_storage_limit", "int", module.attr("DEFAULT_ISSUE_LIMIT"))
            .kwt("ignore_lower_threshold", "bool", nb::bool_(false)).kwt("ignore_upper_threshold", "bool", nb::bool_(true))
            .kwt("metric_filter", "Optional[List[str]]", nb::none()).stars("kwargs").returns("ScanResult"),
        [](nb::handle self, nb::handle limit, nb::handle lower, nb::handle upper, nb::handle filter, nb::dict kwargs) {
            return scan_drift_metrics(self, limit, lower, upper, filter, kwargs);
        });
    ns.ns["scan_drift_metrics"] = module.attr("use_config_for_missing_args")(scan);
}

}  // namespace

ZQ_MODULE(init_core_snapshots_embeddings_snapshots, "zorq_quorvel.core.snapshots.embeddings_snapshots") {
    def_typed_module_names(m);
    ClassNs ns(m, "EmbeddingsSnapshot");
    def_typed_identity(ns, m, "EmbeddingsSnapshot");
    def_scan(ns, m);
    m.attr("EmbeddingsSnapshot") = ns.make_dataclass(typed_fields(/*shared_store=*/true));
    def_details_manager(m, "EmbeddingsSnapshotManager", "EmbeddingsSnapshot");
}
