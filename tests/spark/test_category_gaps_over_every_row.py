"""The categories one Spark dataset holds and the other lacks are found in
Spark: with an identifier-like category column of 2,000 distinct values in
each dataset, the unknown/missing-categories scan, the data-issue scan and
the categorical-data scan's built-in metric give the core's issues on the
same rows (a missing value one category, NaN among numbers and None among
texts as pandas holds it), and what reaches the driver is a few rows
per column and one per category a scan reports, not the categories both
datasets hold."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.metrics.categorical_data.metrics import (categorical_data_metric,
                                                                register_categorical_data_metric,
                                                                reset_metric_registry)
from zorq_quorvel.spark.datasets import SimpleSparkDataset

from .issue_frames import DriverCounts, assert_same_issues, plain, twin_snapshots

ROWS = 2000
CATEGORIES = ["user", "code", "grade", "member"]
FEATURES = CATEGORIES + ["x"]


def tables(missing):
    """Base and comparison: "user" a distinct text a row, three of each side's
    users unknown to the other; "code" whole numbers, one value only the
    comparison holds; "grade" whole numbers in the base and floats in the
    comparison (compared as values, 2 == 2.0); "member" truth values alike.
    Where asked, a value missing on one side only: a user and a code of the
    comparison's (its codes then floats beside the base's whole numbers,
    compared as the facts compare them), a grade of the base's (floats on
    both sides then, compared in Spark)."""
    rng = np.random.default_rng(11)
    frames = []
    for shift, codes, grade in ((0, 5, np.int64), (3, 6, np.float64)):
        frames.append(pd.DataFrame({
            "user": [f"u{i + shift}" for i in range(ROWS)],
            "code": rng.integers(0, codes, ROWS),
            "grade": rng.integers(1, 4 + shift // 3, ROWS).astype(grade),
            "member": rng.integers(0, 2, ROWS).astype(bool),
            "x": rng.normal(size=ROWS),
            "y": rng.integers(0, 2, ROWS)}))
    if missing:
        frames[1].loc[10, "user"] = None  # "u13" then only in the base
        frames[1].loc[20, "code"] = np.nan
        frames[0].loc[30, "grade"] = np.nan
    return frames


@pytest.fixture(scope="module")
def twins(request, core_store, spark):
    roles = dict(feature_names=FEATURES, categorical_features=CATEGORIES, continuous_features=["x"], target_name="y")
    pandas_datasets, spark_datasets = [], []
    for name, frame in zip(("base", "comparison"), tables(request.param)):
        half = ROWS // 2
        train, valid = frame.iloc[:half], frame.iloc[half:]
        pandas_datasets.append(SimplePandasDataset(x_train=train[FEATURES], y_train=train["y"], x_valid=valid[FEATURES],
                                                   y_valid=valid["y"], name=name, **roles))
        spark_datasets.append(SimpleSparkDataset(training_data=spark.createDataFrame(train),
                                                 validation_data=spark.createDataFrame(valid), name=name, **roles))
    return (*twin_snapshots("category gaps over every row", pandas_datasets, spark_datasets), request.param)


@pytest.mark.parametrize("twins", [True, False], indirect=True)
@pytest.mark.parametrize("method, missing, unknown", [
    ("unknown_missing_categories_scan", "Missing Category", "Unknown Category"),
    ("scan_data_issues", "missing_category", "unrecognized_category"),
])
def test_categories_apart_are_found_in_spark(twins, monkeypatch, method, missing, unknown):
    on_pandas, on_spark, missing_value = twins
    core = getattr(on_pandas, method)()
    counted = DriverCounts(monkeypatch)
    found = getattr(on_spark, method)()
    assert_same_issues(core, found)
    issues = found[1]
    apart = sorted((name, feature, plain(value)) for name, feature, value in zip(issues["name"], issues["feature"],
                                                                               issues["value"])
                   if name in (missing, unknown))
    expected = ([(missing, "user", f"u{i}") for i in (0, 1, 2)] +
                [(unknown, "user", f"u{i}") for i in (2000, 2001, 2002)] +
                [(unknown, "code", "5"), (unknown, "grade", "4")])
    if missing_value:
        expected += [(missing, "user", "u13"), (unknown, "user", "None"), (unknown, "code", "nan"),
                     (missing, "grade", "nan")]
    assert apart == sorted(expected)
    # a few rows per query and one value per reported category: the 2,000
    # users of each dataset (about 1,997 held by both) never reach the driver
    assert counted.values <= len(issues) + 40, counted.values


@pytest.mark.parametrize("twins", [True], indirect=True)
def test_missing_categories_metric_reads_only_the_categories_apart(twins, monkeypatch):
    """The built-in missing_categories metric counts the comparison's
    categories the base lacks: each column is handed as the categories only it
    holds, the core's value on the same rows; with a metric of the user's
    among those called, both are handed every category, as before."""
    on_pandas, on_spark, _ = twins
    arguments = dict(features=None, thresholds={"missing_categories": (0, 0.5)})
    core = on_pandas.scan_categorical_data_metrics(**arguments)
    counted = DriverCounts(monkeypatch)
    found = on_spark.scan_categorical_data_metrics(**arguments)
    assert_same_issues(core, found)
    # the comparison's users u2000-u2002, its code 5, its grade 4.0 (its missing ones not counted)
    assert sorted(zip(found[1]["feature"], found[1]["metric_value"].astype(float))) == [
        ("code", 1.0), ("grade", 1.0), ("user", 3.0)]
    assert counted.values <= 40, counted.values

    @categorical_data_metric
    def categories_seen(dataset, comparison_dataset):
        return len(comparison_dataset)

    register_categorical_data_metric(categories_seen)
    try:
        arguments["thresholds"]["categories_seen"] = (0, 0.5)
        found = on_spark.scan_categorical_data_metrics(**arguments)
    finally:
        reset_metric_registry()
    values = dict(zip(zip(found[1]["feature"], found[1]["metric"]), found[1]["metric_value"].astype(float)))
    # 1,999 users and a missing one: each category of the column, once
    assert values[("user", "categories_seen")] == 2000.0 and values[("user", "missing_categories")] == 3.0
