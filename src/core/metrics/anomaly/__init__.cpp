// Package zorq_quorvel.core.metrics.anomaly: the anomaly scores.
#include "host/host.h"

using namespace zq;

// The list given to from_import and the one given to set_all hold the same eight names, so a name
// added to one belongs in the other too.
ZQ_PACKAGE(init_core_metrics_anomaly, "zorq_quorvel.core.metrics.anomaly") {
    from_import(m, "zorq_quorvel.core.metrics.anomaly.metrics",
                {"ANOMALY_METRICS_REGISTRY", "proxy_anomaly_metric", "get_proxy_metric_handler", "anomaly_metric",
                 "zscore", "mad", "iqr", "reset_metric_registry"});
    set_all(m, {"ANOMALY_METRICS_REGISTRY", "proxy_anomaly_metric", "get_proxy_metric_handler", "anomaly_metric",
                "zscore", "mad", "iqr", "reset_metric_registry"});
}
