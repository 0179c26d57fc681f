import subprocess
import sys

import zorq_quorvel.spark  # noqa: F401  registers the Spark metrics
from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame
from pyspark.sql.dataframe import DataFrame as BaseFrame

from zorq_quorvel.core import calculation_handlers
from zorq_quorvel.core.metrics.accuracy import metrics as accuracy
from zorq_quorvel.core.metrics.bias import metrics as bias
from zorq_quorvel.core.metrics.encodings import metrics as encodings
from zorq_quorvel.core.metrics.recommender import metrics as recommender
from zorq_quorvel.spark import metrics as spark_metrics
from zorq_quorvel.spark.metrics.bias import metrics as spark_bias
from zorq_quorvel.spark.metrics.recommender import metrics as spark_recommender

FAMILIES = {
    accuracy: ["accuracy", "true_pos_rate", "true_neg_rate"],
    bias: ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness"],
    encodings: ["encoding_drift", "hypercube_iou"],
    recommender: ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
                  "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift",
                  "reconstruction_loss"],
}


class FurtherFrame(BaseFrame):
    pass


def test_every_function_is_registered_for_exactly_both_frame_classes():
    registered = []
    for family, names in FAMILIES.items():
        for name in names:
            classic, base = family.get_proxy_metric_handler(name, ClassicFrame), family.get_proxy_metric_handler(name, BaseFrame)
            assert classic is base and classic.__name__ == "spark_" + name
            assert family.get_proxy_metric_handler(name, FurtherFrame) is None
            registered += [classic, base]
    difference = calculation_handlers.get_calculation_handler("metric_diff", ClassicFrame)
    assert difference is calculation_handlers.get_calculation_handler("metric_diff", BaseFrame)
    assert difference is spark_metrics.spark_metric_diff
    assert len(registered) + 2 == 50
    assert spark_bias.spark_individual_fairness is bias.get_proxy_metric_handler("individual_fairness", BaseFrame)
    assert spark_recommender.spark_reconstruction_loss.__name__ == "spark_reconstruction_loss"


def test_exports():
    assert spark_metrics.__all__ == [
        "spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate", "spark_equal_odds_tnr",
        "spark_demographic_parity", "spark_equal_opportunity", "spark_equal_odds_tpr", "spark_hypercube_iou",
        "spark_encoding_drift", "spark_concept_drift", "spark_coverage", "spark_f1_score",
        "spark_intra_list_similarity", "spark_mae", "spark_map_at_k", "spark_mar_at_k", "spark_ndcg",
        "spark_personalisation", "spark_precision", "spark_prediction_drift", "spark_recall_score", "spark_rmse",
        "spark_metric_diff"]
    assert accuracy.get_proxy_metric_handler("accuracy", BaseFrame) is spark_metrics.spark_accuracy


def test_importing_the_package_registers_and_models_add_predictions():
    # a fresh interpreter: other tests here empty and refill the registries
    families = {module.__name__: names for module, names in FAMILIES.items()}
    script = (
        "import importlib, zorq_quorvel.spark\n"
        "from pyspark.sql.dataframe import DataFrame\n"
        "from pyspark.sql.classic.dataframe import DataFrame as Classic\n"
        "from zorq_quorvel.core.calculation_handlers import get_calculation_handler as get\n"
        f"families = {families!r}\n"
        "found = sum(importlib.import_module(module).get_proxy_metric_handler(name, kind) is not None\n"
        "            for module, names in families.items() for name in names for kind in (DataFrame, Classic))\n"
        "found += sum(get('metric_diff', kind) is not None for kind in (DataFrame, Classic))\n"
        "before = get('predictions', DataFrame)\n"
        "import zorq_quorvel.spark.models as models\n"
        "print(found, before is None, get('predictions', DataFrame) is models.predictions_from_sklearn)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["50", "True", "True"]
