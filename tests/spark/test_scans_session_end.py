"""A scan whose Spark session ends while it runs: the scan is stored FAILED
with a short log, and the caller is told in the library's words, Spark's
error chained."""
import pandas as pd
import pytest

from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import SimpleSparkDatasetBuilder
from zorq_quorvel.spark.models import SparkPrecalculatedModel


def stopping_first(spark, method):
    """`method` of an object, the session stopped just before it runs."""
    def stop_then_call(*arguments):
        spark.stop()
        return method(*arguments)
    return stop_then_call


# the first Spark work of each scan: the joined predictions of the accuracy
# scan, the aggregations the concept drift scan starts once it has read the
# target's kind
@pytest.mark.parametrize("method, hooked", [("scan_accuracy_metrics", "model"),
                                            ("scan_concept_drift_metrics", "dataset")])
def test_a_scan_whose_spark_session_ends_says_so(spark, core_store, method, hooked):
    rows = pd.DataFrame({"a": [float(i % 7) for i in range(60)], "y": [i % 2 for i in range(60)]})
    dataset = SimpleSparkDatasetBuilder.dataset(features=spark.createDataFrame(rows), label="y", cont_col=["a"])
    model = SparkPrecalculatedModel(spark.createDataFrame(rows.assign(p=rows.y)), "p")
    snapshot = Project("ended").snapshots.create(name="s", dataset=dataset, comparison_dataset=dataset, model=model)
    if hooked == "model":
        model.predict = stopping_first(spark, model.predict)
    else:
        dataset.is_target_categorical = stopping_first(spark, dataset.is_target_categorical)
    with pytest.raises(RuntimeError, match="^The Spark session ended during the scan") as raised:
        getattr(snapshot, method)()
    assert raised.value.__cause__ is not None
    (record,) = snapshot.get_all_scans()
    assert record.status.name == "FAILED"
    assert record.log.startswith("The Spark session ended during the scan") and "\tat " not in record.log


def test_a_scan_whose_session_is_stopping_says_so(spark, core_store):
    """The session's context stopped in the JVM, the interpreter's side not
    yet told (as while a stop is under way): the action fails in Spark's
    internal words, and the scan still reports the session's end."""
    rows = pd.DataFrame({"a": [float(i % 7) for i in range(60)], "y": [i % 2 for i in range(60)]})
    dataset = SimpleSparkDatasetBuilder.dataset(features=spark.createDataFrame(rows), label="y", cont_col=["a"])
    model = SparkPrecalculatedModel(spark.createDataFrame(rows.assign(p=rows.y)), "p")
    snapshot = Project("stopping").snapshots.create(name="s", dataset=dataset, comparison_dataset=dataset, model=model)
    predict = model.predict

    def stopping_then_predict(*arguments):
        spark.sparkContext._jsc.sc().stop()
        return predict(*arguments)

    model.predict = stopping_then_predict
    try:
        with pytest.raises(RuntimeError, match="^The Spark session ended during the scan") as raised:
            snapshot.scan_accuracy_metrics()
    finally:
        spark.stop()  # the interpreter's side too, so that the next test starts a session
    assert raised.value.__cause__ is not None
    (record,) = snapshot.get_all_scans()
    assert record.status.name == "FAILED"
    assert record.log.startswith("The Spark session ended during the scan") and "\tat " not in record.log
