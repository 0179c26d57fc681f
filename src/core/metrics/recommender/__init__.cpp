// Package zorq_quorvel.core.metrics.recommender: the recommender metric family.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_metrics_recommender, "zorq_quorvel.core.metrics.recommender") {
    from_import(m, "zorq_quorvel.core.metrics.recommender.metrics",
                {"RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric", "proxy_recommender_metric", "recommender_metric",
                 "reset_metric_registry"});
    set_all(m, {"RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric", "proxy_recommender_metric", "recommender_metric",
                "reset_metric_registry"});
}
