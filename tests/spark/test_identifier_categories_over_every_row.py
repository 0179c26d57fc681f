"""A Spark root-cause search over a categorical feature of very many
categories keeps them in Spark: the metric trees never set apart a category
of one row (a side of one row is no split), so of a feature of more
categories than the search lists only those of two rows or more reach the
driver, the others held together in one bin. With an identifier column (a
distinct text a row), a shop column of a few busy shops among
single-visit ones and a numeric code column alike (missing values among
them), the accuracy and bias searches give the core's segments
on the same rows, and what reaches the driver stays far below the 5,000
categories the three columns hold."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.models import PrecalculatedModel
from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import BiasSparkDataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

from .issue_frames import DriverCounts, counted_run

VALID = 2000  # the validation rows: more categories than the search lists (1,000)
FEATURES = ["id", "shop", "code", "a", "sex"]
CATEGORICAL = ["id", "shop", "code", "sex"]
ROLES = dict(feature_names=FEATURES, categorical_features=CATEGORICAL, continuous_features=["a"],
             target_name="y", protected_name="sex")
PARAMS = dict(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)


def table():
    """Training and test rows (200 each) and the validation rows: "id" a
    distinct text a row; "shop" one of four busy shops on a fifth of the rows,
    a shop of its own on the others (1,604 shops); "code" numbers, a distinct
    one a row but for 300 rows of code 7.0 and 100 missing (NaN);
    predictions mostly wrong in shop "b1" and right elsewhere."""
    rows = 400 + VALID
    rng = np.random.default_rng(5)
    busy = rng.random(rows) < 0.2
    frame = pd.DataFrame({
        "id": [f"id{i}" for i in range(rows)],
        "shop": np.where(busy, rng.choice(["b1", "b2", "b3", "b4"], rows), [f"s{i}" for i in range(rows)]),
        "code": np.where(rng.random(rows) < 0.15, 7.0, np.arange(rows) + 0.5),
        "a": rng.integers(0, 5, rows).astype(float), "sex": rng.choice(["m", "f"], rows),
        "y": rng.integers(0, 2, rows)})
    frame.loc[rng.choice(rows, 100, replace=False), "code"] = np.nan
    right = np.where(frame.shop == "b1", rng.random(rows) < 0.2, rng.random(rows) < 0.9)
    frame["p"] = np.where(right, frame.y, 1 - frame.y)
    return frame


@pytest.fixture(scope="module")
def twins(core_store, spark):
    frame = table()
    rows = frame.drop(columns=["p"])
    parts = rows.iloc[:200], rows.iloc[400:], rows.iloc[200:400]
    predictions = frame.drop(columns=["y"])
    project = Project("identifier categories over every row")
    core = BiasDatasetBuilder.from_split_dataframes(
        *parts, target_feature="y", protected_feature="sex", cat_features=CATEGORICAL, cont_features=["a"],
        dataset_name="rows").set_categorical_target().build()
    on_pandas = project.snapshots.create(name="pandas", dataset=core, model=PrecalculatedModel(predictions, "p"),
                                         bias_params=BiasParams(**PARAMS))
    on_spark = project.snapshots.create(
        name="spark", dataset=BiasSparkDataset(*[spark.createDataFrame(part) for part in parts], name="rows", **ROLES),
        model=SparkPrecalculatedModel(spark.createDataFrame(predictions), "p"), bias_params=BiasParams(**PARAMS))
    return on_pandas, on_spark


def segment_rows(result):
    segments, issues, _ = result
    return (segments[["name", "business_rule", "number_of_samples", "total_number_of_samples"]].values.tolist(),
            issues[["name", "metric", "segment", "metric_value"]].values.tolist())


@pytest.mark.parametrize("scan, arguments", [
    ("scan_accuracy_metrics_rca", dict(metric_filter=["accuracy"], thresholds={"accuracy": (0.8, 1.0)})),
    ("scan_bias_metrics_rca", dict(metric_filter=["demographic_parity"],
                                   thresholds={"demographic_parity": (-0.05, 0.05)})),
])
def test_identifier_categories_stay_in_spark(twins, spark, monkeypatch, scan, arguments):
    on_pandas, on_spark = twins
    arguments = dict(arguments, ignore_upper_threshold=False, rca_search_features=FEATURES[:4])
    core_segments, core_issues = segment_rows(getattr(on_pandas, scan)(**arguments))
    counted = DriverCounts(monkeypatch)
    result, said, _ = counted_run(spark, lambda: getattr(on_spark, scan)(**arguments))
    segments, issues = segment_rows(result)
    assert segments == core_segments
    assert [row[:3] for row in issues] == [row[:3] for row in core_issues]
    assert [row[3] for row in issues] == pytest.approx([row[3] for row in core_issues], rel=1e-12)
    assert segments[0][1:] == ["all", VALID, VALID]
    assert not [text for text in said if "sample" in text]
    if scan == "scan_accuracy_metrics_rca":
        # the busy shop where the model is mostly wrong is split off first,
        # the single-visit shops beside it
        assert [rule for _, rule, _, _ in segments][1] == '`shop` != "b1"'
    # the busy shops and codes and a few cells per node and level: not the
    # 2,000 ids, the 1,600 single-visit shops nor the 1,600 single codes
    assert counted.values < 1000, counted.values
