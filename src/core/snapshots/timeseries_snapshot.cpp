// Module zorq_quorvel.core.snapshots.timeseries_snapshot: in-memory snapshots
// of a time series and their metrics scan.
#include "core/snapshots/typed_snapshot_support.h"

using namespace zq;
using namespace zq::snapshots;

namespace {

nb::object scan_timeseries_metrics(nb::handle self, nb::handle issue_storage_limit, nb::handle metric_filter,
                                   nb::handle threshold_lookup, nb::dict kwargs) {
    nb::object pipeline_class = required_pipeline(pipelines_package, "TimeseriesPipeline",
                                                  "time-series metrics analysis");
    nb::dict arguments;
    arguments["dataset"] = self.attr("dataset");
    arguments["comparison_dataset"] = self.attr("comparison_dataset");
    arguments["issue_storage_limit"] = issue_storage_limit;
    arguments["metric_filter"] = metric_filter;
    arguments["threshold_lookup"] = threshold_lookup;
    return run_pipeline_frames(pipeline_class, "TimeseriesPipeline", arguments, kwargs);
}

void def_scan(ClassNs &ns, nb::handle module) {
    nb::object scan = ns.function(
        "scan_timeseries_metrics",
        Sig().self().kwt("issue_storage_limit", "int", module.attr("DEFAULT_ISSUE_LIMIT"))
            .kwt("metric_filter", "Optional[List[str]]", nb::none()).kwt("threshold_lookup", "Optional[dict]", nb::none())
            .stars("kwargs").returns("ScanResult"),
        &scan_timeseries_metrics);
    ns.ns["scan_timeseries_metrics"] = config::use_config_for_missing_args(scan);
}

}  // namespace

ZQ_MODULE(init_core_snapshots_timeseries_snapshot, "zorq_quorvel.core.snapshots.timeseries_snapshot") {
    def_typed_module_names(m);
    ClassNs ns(m, "TimeseriesSnapshot");
    def_typed_identity(ns, m, "TimeseriesSnapshot");
    def_scan(ns, m);
    m.attr("TimeseriesSnapshot") = ns.make_dataclass(typed_fields(/*shared_store=*/true));
    def_details_manager(m, "TimeseriesSnapshotManager", "TimeseriesSnapshot");
}
