import pytest


@pytest.fixture(autouse=True)
def ansi_default(spark):
    """The metrics run in the session's default mode (ANSI on in Spark 4):
    they answer alike under either setting."""
    spark.conf.unset("spark.sql.ansi.enabled")
    yield


@pytest.fixture(autouse=True)
def spark_handlers():
    """Tests of the core families empty their registries; put the Spark
    functions back for both frame classes, as importing the package does."""
    from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame
    from pyspark.sql.dataframe import DataFrame as BaseFrame

    from zorq_quorvel.core.calculation_handlers import proxy_calculation_for_type
    from zorq_quorvel.core.metrics.accuracy import proxy_accuracy_metric
    from zorq_quorvel.core.metrics.bias import proxy_bias_metric
    from zorq_quorvel.core.metrics.encodings import proxy_encoding_metric
    from zorq_quorvel.core.metrics.recommender import proxy_recommender_metric
    from zorq_quorvel.spark.metrics.accuracy import metrics as accuracy
    from zorq_quorvel.spark.metrics.bias import metrics as bias
    from zorq_quorvel.spark.metrics.encodings import metrics as encodings
    from zorq_quorvel.spark.metrics.recommender import metrics as recommender

    families = [
        (proxy_accuracy_metric, accuracy, ["accuracy", "true_pos_rate", "true_neg_rate"]),
        (proxy_bias_metric, bias, ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity",
                                   "individual_fairness"]),
        (proxy_encoding_metric, encodings, ["encoding_drift", "hypercube_iou"]),
        (proxy_recommender_metric, recommender,
         ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
          "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift", "reconstruction_loss"]),
        (proxy_calculation_for_type, bias, ["metric_diff"]),
    ]
    for proxy, module, names in families:
        for name in names:
            for frame_class in (ClassicFrame, BaseFrame):
                proxy(name, frame_class)(getattr(module, "spark_" + name))
