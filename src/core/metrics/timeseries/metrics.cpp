// Module zorq_quorvel.core.metrics.timeseries.metrics: the time-series family's
// record, registry, handler table and decorators. The profile metrics
// themselves are added to this family with the time-series datasets.
#include "core/metrics/family.h"

using namespace zq;
using namespace zq::metrics;

namespace {

const FamilyNames NAMES = {
    "TimeseriesMetric", "Timeseries Metric dataclass storing name and value.", "TIMESERIES_METRICS_REGISTRY",
    "List[Callable[..., TimeseriesMetric]]", "__TIMESERIES_METRIC_HANDLER_REGISTRY", "proxy_timeseries_metric",
    "register_timeseries_metric", "timeseries_metric", "reset_metric_registry", "TIMESERIES_METRICS",
};

}  // namespace

ZQ_MODULE(init_core_metrics_timeseries_metrics, "zorq_quorvel.core.metrics.timeseries.metrics") {
    def_family(m, NAMES);
}
