// Package zorq_quorvel.spark.metrics: importing it registers the Spark
// accuracy, bias, encoding and recommender metrics and the metric
// difference for both Spark data-frame classes.
#include "host/host.h"

using namespace zq;

// Gathers the metric functions of four subpackages into one namespace and calculates nothing
// itself. The accuracy and bias subpackages import their own metrics modules in turn, and running
// those module bodies is what registers the handlers. The imports therefore matter even to code
// that reaches a metric by its calculation name and never uses the names bound here.
ZQ_PACKAGE(init_spark_metrics, "zorq_quorvel.spark.metrics") {
    m.attr("__doc__") = nb::none();
    from_import(m, "zorq_quorvel.spark.metrics.accuracy", {"spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate"});
    from_import(m, "zorq_quorvel.spark.metrics.bias",
                {"spark_equal_odds_tnr", "spark_demographic_parity", "spark_equal_opportunity", "spark_equal_odds_tpr",
                 "spark_metric_diff"});
    from_import(m, "zorq_quorvel.spark.metrics.encodings", {"spark_encoding_drift", "spark_hypercube_iou"});
    from_import(m, "zorq_quorvel.spark.metrics.recommender",
                {"spark_concept_drift", "spark_coverage", "spark_f1_score", "spark_intra_list_similarity", "spark_mae",
                 "spark_map_at_k", "spark_mar_at_k", "spark_ndcg", "spark_personalisation", "spark_precision",
                 "spark_prediction_drift", "spark_recall_score", "spark_rmse"});
    // Repeats every name imported above, in a different order, so a metric that is added, renamed
    // or removed has to change in both lists.
    set_all(m, {"spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate", "spark_equal_odds_tnr",
                "spark_demographic_parity", "spark_equal_opportunity", "spark_equal_odds_tpr", "spark_hypercube_iou",
                "spark_encoding_drift", "spark_concept_drift", "spark_coverage", "spark_f1_score",
                "spark_intra_list_similarity", "spark_mae", "spark_map_at_k", "spark_mar_at_k", "spark_ndcg",
                "spark_personalisation", "spark_precision", "spark_prediction_drift", "spark_recall_score",
                "spark_rmse", "spark_metric_diff"});
}
