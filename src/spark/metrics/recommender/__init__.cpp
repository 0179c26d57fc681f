// Package zorq_quorvel.spark.metrics.recommender: the Spark recommender
// metrics.
#include "host/host.h"

using namespace zq;

// Loading the metrics module from here registers its handlers with the recommender family for both
// Spark frame classes; the package itself only re-exports names.
ZQ_PACKAGE(init_spark_metrics_recommender, "zorq_quorvel.spark.metrics.recommender") {
    m.attr("__doc__") = nb::none();
    // The metrics module binds each name as "spark_" plus its calculation, so "mae" gives
    // spark_mae; renaming a calculation there changes the name to import here.
    from_import(m, "zorq_quorvel.spark.metrics.recommender.metrics",
                {"spark_concept_drift", "spark_coverage", "spark_f1_score", "spark_intra_list_similarity", "spark_mae",
                 "spark_map_at_k", "spark_mar_at_k", "spark_ndcg", "spark_personalisation", "spark_precision",
                 "spark_prediction_drift", "spark_recall_score", "spark_rmse"});
    set_all(m, {"spark_concept_drift", "spark_coverage", "spark_f1_score", "spark_intra_list_similarity", "spark_mae",
                "spark_map_at_k", "spark_mar_at_k", "spark_ndcg", "spark_personalisation", "spark_precision",
                "spark_prediction_drift", "spark_recall_score", "spark_rmse"});
}
