// Package zorq_quorvel.core.metrics: every metric family. Loading it loads the
// accuracy, bias, encoding, recommender and time-series families (filling
// their registries) and re-exports their record and proxy decorators.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_metrics, "zorq_quorvel.core.metrics") {
    from_import(m, "zorq_quorvel.core.metrics.accuracy", {"accuracy_metric", "proxy_accuracy_metric"});
    from_import(m, "zorq_quorvel.core.metrics.bias", {"bias_metric", "proxy_bias_metric"});
    from_import(m, "zorq_quorvel.core.metrics.encodings", {"encoding_metric", "proxy_encoding_metric"});
    from_import(m, "zorq_quorvel.core.metrics.recommender", {"proxy_recommender_metric", "recommender_metric"});
    from_import(m, "zorq_quorvel.core.metrics.timeseries", {"proxy_timeseries_metric", "timeseries_metric"});
    set_all(m, {"accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric", "proxy_bias_metric",
                "proxy_encoding_metric", "proxy_recommender_metric", "proxy_timeseries_metric", "recommender_metric",
                "timeseries_metric"});
}
