"""What the scans of a Spark snapshot ask of Spark. The accuracy scan's
metrics share one pass over the joined rows, so the Spark jobs it starts do
not grow with the metrics it is asked for (a caller's own Spark handler of a
metric still answers); the drift scan, which reads no predictions, does not
look up the model's."""
import pandas as pd
import pytest
from pyspark.sql import functions as F

from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import SimpleSparkDataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

# validation: 3 of 4 positives and 4 of 6 negatives predicted right
LABELS = [1, 1, 1, 1, 0, 0, 0, 0, 0, 0]
PREDICTED = [1, 1, 1, 0, 0, 0, 0, 0, 1, 1]
EXPECTED = {"accuracy": 0.7, "true_pos_rate": 0.75, "true_neg_rate": 4 / 6}
ALL_METRICS = list(EXPECTED)
# every value below the lower bound, so that each metric is reported with its value
THRESHOLDS = {name: (0.99, 1.0) for name in ALL_METRICS}


@pytest.fixture(scope="module")
def snapshot(core_store, spark):
    rows = pd.DataFrame({"x": [float(value) for value in range(20)], "y": [1, 0] * 5 + LABELS,
                         "p": [1, 0] * 5 + PREDICTED})
    training, validation = rows.iloc[:10], rows.iloc[10:]
    dataset = SimpleSparkDataset(training_data=spark.createDataFrame(training.drop(columns="p")),
                                 validation_data=spark.createDataFrame(validation.drop(columns="p")),
                                 feature_names=["x"], continuous_features=["x"], target_name="y", name="rows")
    model = SparkPrecalculatedModel(spark.createDataFrame(rows.drop(columns="y")), "p")
    made = Project("accuracy on spark").snapshots.create(name="spark", dataset=dataset, model=model)
    made.scan_accuracy_metrics(thresholds=THRESHOLDS)  # the model's stored rows are cached by the first scan
    return made


def scanned(snapshot, spark, metrics):
    """The metric values the scan reports, and the Spark jobs it started."""
    tracker = spark.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    result = snapshot.scan_accuracy_metrics(thresholds={name: THRESHOLDS[name] for name in metrics},
                                            metric_filter=metrics)
    jobs = len(set(tracker.getJobIdsForGroup(None)) - before)
    issues = result[1]
    return dict(zip(issues["metric"], issues["metric_value"])), jobs


def test_the_metrics_share_one_pass(snapshot, spark):
    one_values, one_jobs = scanned(snapshot, spark, ["accuracy"])
    all_values, all_jobs = scanned(snapshot, spark, ALL_METRICS)
    assert one_values == pytest.approx({"accuracy": 0.7})
    assert all_values == pytest.approx(EXPECTED)
    assert one_jobs >= 1 and all_jobs == one_jobs


def test_a_callers_own_spark_handler_still_answers(snapshot, spark, accuracy_handlers):
    from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame
    from pyspark.sql.dataframe import DataFrame as BaseFrame

    from zorq_quorvel.core.metrics.accuracy import proxy_accuracy_metric

    def quarter(pred, label, positive_outcome_label, data, **_):
        return 0.25

    for frame_class in (ClassicFrame, BaseFrame):
        proxy_accuracy_metric("true_pos_rate", frame_class)(quarter)
    values, _ = scanned(snapshot, spark, ALL_METRICS)
    assert values == pytest.approx({**EXPECTED, "true_pos_rate": 0.25})


def test_the_drift_scan_does_not_look_up_the_models_predictions(core_store, spark):
    rows = pd.DataFrame({"x": [float(value % 7) for value in range(40)], "y": [1, 0] * 20})
    datasets = [SimpleSparkDataset(training_data=spark.createDataFrame(rows.iloc[half::2]), feature_names=["x"],
                                   continuous_features=["x"], target_name="y", name=f"half {half}")
                for half in (0, 1)]

    @F.udf("int")
    def unreadable(value):
        raise RuntimeError("the model's stored rows were read")

    stored = spark.createDataFrame(rows[["x"]]).withColumn("p", unreadable("x"))
    snapshot = Project("drift on spark").snapshots.create(name="spark", dataset=datasets[0],
                                                          comparison_dataset=datasets[1],
                                                          model=SparkPrecalculatedModel(stored, "p"))
    assert snapshot.scan_drift_metrics(features=["x"]) is not None
