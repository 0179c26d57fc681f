// Package zorq_quorvel.spark.metrics.bias: the Spark bias metrics and the
// metric difference.
#include "host/host.h"

using namespace zq;

// Re-exports five functions of the metrics module, whose import also runs its registrations.
ZQ_PACKAGE(init_spark_metrics_bias, "zorq_quorvel.spark.metrics.bias") {
    m.attr("__doc__") = nb::none();
    // Importing the module registers individual fairness too, although spark_individual_fairness
    // is not among the names bound here.
    from_import(m, "zorq_quorvel.spark.metrics.bias.metrics",
                {"spark_demographic_parity", "spark_equal_odds_tnr", "spark_equal_odds_tpr", "spark_equal_opportunity",
                 "spark_metric_diff"});
    set_all(m, {"spark_equal_odds_tnr", "spark_demographic_parity", "spark_equal_opportunity", "spark_equal_odds_tpr",
                "spark_metric_diff"});
}
