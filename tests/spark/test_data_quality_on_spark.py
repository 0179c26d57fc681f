"""The data-issue, duplicate-row and categorical-data scans of a Spark snapshot read every row
through Spark aggregations: their issues are those of the pandas twin (the
same rows in pandas datasets) on a table larger than the bound of rows a
scan may bring to the driver, no sample is drawn, and the Spark jobs they
start do not grow with the number of columns."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset

from .issue_frames import assert_same_issues

ROWS = 120
BOUND = 50  # the driver's row bound, lowered below the table's rows


def table(seed, extra_columns, comparison):
    """Numbers, text categories, numbers as categories, two identifiers (one
    of them missing in two rows) and a 0/1 target; `extra_columns` more numeric columns. The comparison side
    moves the range of `num`, drops the category "c" and adds "d", and keeps
    `same` as in the base, row by row."""
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({
        "id": np.arange(ROWS),
        "num": rng.normal(0.0, 1.0, ROWS) * (3.0 if comparison else 1.0),
        "cat": rng.choice(["a", "b", "d"] if comparison else ["a", "b", "c"], ROWS),
        "code": rng.choice([1, 2, 3], ROWS),
        "same": np.arange(ROWS, dtype=float) / 7.0,
        "key": [None if row in (90, 100) else f"k{row}" for row in range(ROWS)],
    })
    frame.loc[5, "num"] = np.nan
    frame.loc[7, "cat"] = None
    for column in range(extra_columns):
        frame[f"x{column}"] = rng.normal(0.0, 1.0, ROWS)
    frame["y"] = rng.choice([0, 1], ROWS)
    return frame


def roles(frame):
    features = [name for name in frame.columns if name != "y"]
    continuous = [name for name in features if name in ("num", "same") or name.startswith("x")]
    return dict(feature_names=features, categorical_features=["cat", "code"], continuous_features=continuous,
                id_features=["id", "key"], target_name="y")


def twins(spark, extra_columns, back_ends=("pandas", "spark")):
    """The snapshots of the same rows: pandas, and Spark (two splits each)."""
    project = Project(f"data issues on spark {extra_columns}")
    snapshots = []
    for back_end in back_ends:
        datasets = []
        for name, seed in (("base", 1), ("comparison", 2)):
            frame = table(seed, extra_columns, name == "comparison")
            parts = frame.iloc[: ROWS // 2], frame.iloc[ROWS // 2:]
            if back_end == "pandas":
                training, validation = (part.reset_index(drop=True) for part in parts)
                datasets.append(SimplePandasDataset(x_train=training.drop(columns="y"), y_train=training["y"],
                                                    x_valid=validation.drop(columns="y"), y_valid=validation["y"],
                                                    name=name, target_categorical=True, **roles(frame)))
            else:
                datasets.append(SimpleSparkDataset(training_data=spark.createDataFrame(parts[0]),
                                                   validation_data=spark.createDataFrame(parts[1]),
                                                   name=name, target_categorical=True, **roles(frame)))
        snapshots.append(project.snapshots.create(name=back_end, dataset=datasets[0],
                                                  comparison_dataset=datasets[1], model=None))
    return snapshots


def jobs_of(spark, call):
    tracker = spark.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    result = call()
    return result, len(set(tracker.getJobIdsForGroup(None)) - before)


@pytest.fixture(scope="module")
def bounded(core_store):
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
        yield


@pytest.fixture(scope="module")
def narrow(bounded, spark):
    return twins(spark, 1)


def alone(snapshot):
    """A snapshot of the snapshot's dataset without a comparison dataset."""
    return Project("data issues of one dataset").snapshots.create(name=snapshot.name, dataset=snapshot.dataset,
                                                                  model=None)


def test_the_data_issues_are_the_pandas_twins_over_every_row(narrow):
    on_pandas, on_spark = narrow
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        spark_result = on_spark.scan_data_issues()
    assert not [w for w in caught if "DRIVER_ROW_LIMIT" in str(w.message)]
    pandas_result = on_pandas.scan_data_issues()
    assert_same_issues(pandas_result, spark_result)
    found = {(name, feature) for name, feature in zip(spark_result[1]["name"], spark_result[1]["feature"])}
    # every check finds what the comparison was made to show
    assert {("missing_category", "cat"), ("unrecognized_category", "cat"), ("feature_value_below_minimum", "num"),
            ("feature_value_above_maximum", "num"), ("identical_feature_values", "same"),
            ("identical_feature_values", "id")} <= found
    # one dataset alone: the integrity checks
    solo = [alone(snapshot).scan_data_issues(orderings=[("code", "same")]) for snapshot in (on_pandas, on_spark)]
    assert_same_issues(*solo)
    missing = solo[1][1][solo[1][1]["name"] == "missing_id"]
    assert sorted(missing["feature"]) == ["key", "key"]


@pytest.mark.parametrize("features", [["cat", "code"], ["code", "y"], None])
def test_the_duplicate_row_groups_are_the_pandas_twins_over_every_row(narrow, features):
    on_pandas, on_spark = narrow
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        spark_result = on_spark.scan_duplicate_rows(features=features)
    assert not [w for w in caught if "DRIVER_ROW_LIMIT" in str(w.message)]
    pandas_result = on_pandas.scan_duplicate_rows(features=features)
    assert_same_issues(pandas_result, spark_result)
    assert len(spark_result[1]) == (0 if features is None else 9 if "cat" in features else 6)


def test_the_categorical_data_metrics_are_the_pandas_twins_over_every_row(narrow):
    on_pandas, on_spark = narrow
    arguments = dict(features=None, thresholds={"missing_categories": (0, 0.5)})
    spark_result = on_spark.scan_categorical_data_metrics(**arguments)
    assert_same_issues(on_pandas.scan_categorical_data_metrics(**arguments), spark_result)
    # "d" is the comparison's only category the base lacks
    assert list(zip(spark_result[1]["feature"], spark_result[1]["metric_value"].astype(float))) == [("cat", 1.0)]


def test_the_spark_jobs_of_the_data_quality_scans_do_not_grow_with_the_columns(narrow, spark):
    counts = {}
    for extra_columns, on_spark in ((1, narrow[1]), (5, twins(spark, 5, ["spark"])[0])):
        on_spark.scan_data_issues()  # the row counts are kept on the datasets by the first scan
        counts[extra_columns] = [jobs_of(spark, on_spark.scan_data_issues)[1],
                                 jobs_of(spark, lambda: on_spark.scan_duplicate_rows(features=["cat", "code"]))[1],
                                 jobs_of(spark, on_spark.scan_duplicate_rows)[1],
                                 jobs_of(spark, lambda: on_spark.scan_categorical_data_metrics(features=None))[1],
                                 jobs_of(spark, on_spark.unknown_missing_categories_scan)[1]]
    assert counts[1] == counts[5] and max(counts[1]) <= 12, counts
