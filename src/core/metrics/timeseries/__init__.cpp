// Package zorq_quorvel.core.metrics.timeseries: the time-series metric family.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_metrics_timeseries, "zorq_quorvel.core.metrics.timeseries") {
    from_import(m, "zorq_quorvel.core.metrics.timeseries.metrics",
                {"TIMESERIES_METRICS_REGISTRY", "TimeseriesMetric", "proxy_timeseries_metric", "timeseries_metric",
                 "reset_metric_registry"});
    set_all(m, {"TIMESERIES_METRICS_REGISTRY", "TimeseriesMetric", "proxy_timeseries_metric", "timeseries_metric",
                "reset_metric_registry"});
}
