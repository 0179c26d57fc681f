"""The bias scan's check of the privileged and unprivileged values against a
Spark dataset's protected column is answered in Spark: with a protected
column of 3,000 distinct values, values held, absent, of the other type (a
text "5" is not the number 5) and missing give the pandas twin's answer and
words (its first ten values in the order of their first row), and only the
values asked after and those ten or so reach the driver, not the column's
every value."""
import re

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.models import PrecalculatedModel
from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import BiasSparkDataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

from .issue_frames import DriverCounts, scan_rows

ROWS = 3000
LABELS = dict(positive_outcome_label=1, negative_outcome_label=0)


def table(kind):
    """A number a, the protected column g (3,000 distinct values in a
    shuffled order: texts "g0".."g2999", whole numbers, or whole numbers with
    one missing value, floats in the pandas twin), a label y and stored
    predictions p keyed by u."""
    rng = np.random.default_rng(3)
    order = rng.permutation(ROWS)
    groups = [f"g{i}" for i in order] if kind == "text" else order.astype(np.int64)
    frame = pd.DataFrame({"a": rng.normal(size=ROWS), "u": rng.normal(size=ROWS), "g": groups,
                          "y": rng.integers(0, 2, ROWS)})
    if kind == "missing":
        frame["g"] = frame["g"].astype(np.float64)
        frame.loc[4, "g"] = np.nan
    frame["p"] = rng.integers(0, 2, ROWS)
    return frame


@pytest.fixture(scope="module", params=["text", "number", "missing"])
def twins(request, core_store, spark):
    frame = table(request.param)
    rows = frame.drop(columns=["p"])
    third = ROWS // 3
    parts = rows.iloc[:third], rows.iloc[third:2 * third], rows.iloc[2 * third:]
    predictions = frame.drop(columns=["y"])
    roles = dict(cat_features=["g"], cont_features=["a", "u"])
    core = BiasDatasetBuilder.from_split_dataframes(*parts, target_feature="y", protected_feature="g",
                                                    dataset_name="rows", **roles).set_categorical_target().build()
    spark_parts = [spark.createDataFrame(part) for part in parts]
    if request.param == "missing":
        # the Spark column keeps whole numbers, its missing value a null
        spark_parts = [part.withColumn("g", F.when(~F.isnan("g"), F.col("g")).cast("long")) for part in spark_parts]
    on_spark = BiasSparkDataset(*spark_parts, name="rows", feature_names=["a", "u", "g"], categorical_features=["g"],
                                continuous_features=["a", "u"], target_name="y", protected_name="g")
    return (request.param, (core, PrecalculatedModel(predictions, "p")),
            (on_spark, SparkPrecalculatedModel(spark.createDataFrame(predictions), "p")))


def first_values(column, count=10):
    values = pd.unique(np.asarray(column.dropna(), dtype=object))[:count]
    return ", ".join(repr(value.item() if hasattr(value, "item") else value) for value in values)


# (privileged, unprivileged) per kind of column: None where the group is
# held, else the value refused
CASES = {
    "text": [("g5", "g7", None), ("g5", "nope", "'nope'"), (["g5", "zz"], "g7", "'zz'"),
             (5, "g7", "5"), ("g5", np.nan, "nan"), ("g5", None, "None")],
    "number": [(5, 7.0, None), (True, [8, 9], None), ("5", 7, "'5'"), (5, 3000, "3000"), (np.nan, 7, "nan"),
               (np.True_, 3000, "3000")],
    "missing": [(5, 7, None), (5.0, "7", "'7'"), (None, 7, "None"), (5, float("nan"), "nan")],
}


def refusal(call):
    """The text of `call()`'s ValueError after its leading "operation: ", or None."""
    try:
        call()
    except ValueError as error:
        return re.sub(r"^[A-Za-z_]+(\(\))?: ", "", str(error))
    return None


def test_the_groups_are_checked_in_spark_as_on_pandas(twins, core_store, spark, monkeypatch):
    kind, (core, core_model), (on_spark, spark_model) = twins
    project = Project(f"protected values {kind}")
    arguments = dict(metric_filter=["demographic_parity"], thresholds={"demographic_parity": (0.0, 1.0)})
    for index, (privileged, unprivileged, refused) in enumerate(CASES[kind]):
        params = BiasParams(protected="g", privileged=privileged, unprivileged=unprivileged, **LABELS)
        # the pandas road refuses a value its column lacks when the snapshot
        # is made (a group of None when the scan runs), the Spark one when
        # the scan reads the dataset
        on_pandas = []
        expected = refusal(lambda: on_pandas.append(project.snapshots.create(
            name=f"p{index}", dataset=core, model=core_model, bias_params=params)))
        if expected is None:
            expected = refusal(lambda: on_pandas.append(scan_rows(spark, on_pandas[0].scan_bias_metrics,
                                                                  ["metric", "metric_value"], **arguments)[0]))
        snapshot = project.snapshots.create(name=f"s{index}", dataset=on_spark, model=spark_model, bias_params=params)
        if refused is None:
            assert expected is None
            found, _, _ = scan_rows(spark, snapshot.scan_bias_metrics, ["metric", "metric_value"], **arguments)
            assert [row[0] for row in found] == [row[0] for row in on_pandas[1]]
            assert [row[1] for row in found] == pytest.approx([row[1] for row in on_pandas[1]], rel=1e-12)
            continue
        counted = DriverCounts(monkeypatch)
        found = refusal(lambda: snapshot.scan_bias_metrics(**arguments))
        monkeypatch.undo()
        # the values asked after and the ten listed, a dozen rows or so: not
        # the 3,000 values of the column
        assert counted.values <= 30, counted.values
        assert found == expected, (privileged, unprivileged)
        assert refused in found and f"(its values: {first_values(core.protected)}, ...)" in found
