// Package zorq_quorvel.core.metrics.distribution_change: the distribution-change
// metric family.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_metrics_distribution_change, "zorq_quorvel.core.metrics.distribution_change") {
    from_import(m, "zorq_quorvel.core.metrics.distribution_change.metrics",
                {"DISTRIBUTION_CHANGE_METRICS_REGISTRY", "DistributionChangeMetric", "proxy_distribution_change_metric",
                 "get_proxy_metric_handler", "register_distribution_change_metric", "distribution_change_metric",
                 "compare_skew", "compare_kurtosis", "levenes_test", "anderson_darling", "reset_metric_registry"});
    set_all(m, {"DISTRIBUTION_CHANGE_METRICS_REGISTRY", "DistributionChangeMetric", "proxy_distribution_change_metric",
                "get_proxy_metric_handler", "register_distribution_change_metric", "distribution_change_metric",
                "compare_skew", "compare_kurtosis", "levenes_test", "anderson_darling", "reset_metric_registry"});
}
