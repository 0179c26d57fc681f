"""A scan during which a Spark Python worker dies: the caller is told in the
library's words that a worker process died and which scan it was, the scan
is stored FAILED with that short log (no Java stack), and the session runs
the next scan. Code of the user's that merely raises keeps Spark's own
report."""
import os

import pandas as pd
import pytest
from pyspark.sql import functions as F
from pyspark.sql import types as T

from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import SimpleSparkDatasetBuilder
from zorq_quorvel.spark.models import SparkPrecalculatedModel



def predictions_that(flag, then):
    """The model's predictions column through a UDF run in the Spark worker:
    once `flag` exists it exits the worker (os._exit) or raises, as `then` says."""

    def predicted(value):
        import os

        if os.path.exists(flag):
            if then == "exits":
                os._exit(1)
            raise ValueError("the model refused the row")
        return value

    return F.udf(predicted, T.LongType())


def snapshot_with_model(spark, name, flag, then):
    rows = pd.DataFrame({"a": [float(i % 7) for i in range(40)], "y": [i % 2 for i in range(40)]})
    dataset = SimpleSparkDatasetBuilder.dataset(features=spark.createDataFrame(rows), label="y", cont_col=["a"])
    predictions = spark.createDataFrame(rows.assign(p=rows.y))
    model = SparkPrecalculatedModel(predictions.withColumn("p", predictions_that(flag, then)("p")), "p")
    return Project(name).snapshots.create(name="s", dataset=dataset, comparison_dataset=dataset, model=model)


# a scan class's road and a pipeline scan's
@pytest.mark.parametrize("method", ["scan_accuracy_metrics", "scan_accuracy_metrics_rca"])
def test_a_worker_that_dies_is_reported_in_our_words_and_the_session_goes_on(spark, core_store, tmp_path, method):
    flag = str(tmp_path / "exit")
    snapshot = snapshot_with_model(spark, "dies " + method, flag, "exits")
    open(flag, "w").close()
    with pytest.raises(RuntimeError, match=f"^A Spark worker process died during the scan '{method}'") as raised:
        getattr(snapshot, method)()
    message = str(raised.value)
    assert "Py4J" not in message and "\tat " not in message and len(message) < 400
    # Spark's report stays reachable as a plain text (masked), never the bridge's exception
    assert type(raised.value.__cause__) is RuntimeError and "Python worker exited" in str(raised.value.__cause__)
    (record,) = snapshot.get_all_scans()
    assert record.status.name == "FAILED"
    assert record.log == message
    os.remove(flag)
    getattr(snapshot, method)()
    assert sorted(scan.status.name for scan in snapshot.get_all_scans()) == ["COMPLETED", "FAILED"]


def test_code_that_raises_in_a_worker_is_not_called_a_dead_worker(spark, core_store, tmp_path):
    flag = str(tmp_path / "raise")
    snapshot = snapshot_with_model(spark, "raises", flag, "raises")
    open(flag, "w").close()
    with pytest.raises(Exception) as raised:
        snapshot.scan_accuracy_metrics()
    assert "the model refused the row" in str(raised.value)
    assert "worker process died" not in str(raised.value)
