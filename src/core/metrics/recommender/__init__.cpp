// Package zorq_quorvel.core.metrics.recommender: the recommender metric family.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_metrics_recommender, "zorq_quorvel.core.metrics.recommender") {
    // Each name is looked up in the metrics module, so that module has to define it by the time
    // this package is initialised, the alias reset_metric_registry included.
    from_import(m, "zorq_quorvel.core.metrics.recommender.metrics",
                {"RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric", "concept_drift", "coverage", "f1_score",
                 "intra_list_similarity", "mae", "map_at_k", "mar_at_k", "ndcg", "personalisation", "precision",
                 "prediction_drift", "proxy_recommender_metric", "recall_score", "recommender_metric",
                 "reconstruction_loss", "register_recommender_metric", "reset_recommender_metric_registry", "rmse",
                 "reset_metric_registry"});
    // The same names as imported above except reset_metric_registry, which stays reachable as an
    // attribute of the package but is not listed as public. A new metric has to be added to both
    // lists.
    set_all(m, {"RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric", "concept_drift", "coverage", "f1_score",
                "intra_list_similarity", "mae", "map_at_k", "mar_at_k", "ndcg", "personalisation", "precision",
                "prediction_drift", "proxy_recommender_metric", "recall_score", "recommender_metric",
                "reconstruction_loss", "register_recommender_metric", "reset_recommender_metric_registry", "rmse"});
}
