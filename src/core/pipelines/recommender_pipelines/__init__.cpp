// Package zorq_quorvel.core.pipelines.recommender_pipelines: the accuracy
// metric scan of recommender data.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_core_pipelines_recommender_pipelines, "zorq_quorvel.core.pipelines.recommender_pipelines") {
    from_import(m, "zorq_quorvel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline",
                {"RecommenderAccuracyMetricsScanPipeline"});
    set_all(m, {"RecommenderAccuracyMetricsScanPipeline"});
}
