"""What creating a snapshot of Spark datasets stores for charts, against a
snapshot of pandas datasets of the same rows: the data profile (one
aggregate row a dataset reaches the driver) and the histogram summary,
whose entry for a categorical column holds every category with its count
as the pandas summary does, so that the driver receives one row a category
of the categorical columns and a few rows a numeric column. A text column
of a distinct value a row declared an identifier has no summary entry and
costs the driver nothing per row."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.spark.datasets import SimpleSparkDataset

from .issue_frames import DriverCounts

ROWS = 2000
CODES = 5
# the numeric columns' share of what reaches the driver (their range, their
# distinct values up to the encoded-category limit, their bins) and the
# profile's aggregate row, for the two datasets of a snapshot
NUMERIC_ALLOWANCE = 2 * (2 * 120 + 1)


def tables():
    """Base and comparison: "user" a distinct text a row (the comparison's
    shifted by a third of the rows), "code" five texts, "x" numbers, "y" 0/1."""
    rng = np.random.default_rng(5)
    return [pd.DataFrame({"user": [f"u{i + shift}" for i in range(ROWS)],
                          "code": rng.choice([f"c{k}" for k in range(CODES)], ROWS),
                          "x": rng.normal(size=ROWS),
                          "y": rng.integers(0, 2, ROWS)}) for shift in (0, ROWS // 3)]


def stored_profile(dataset):
    from zorq_quorvel.core.db.models import DataFeatureProfile, get_session

    rows = get_session().query(DataFeatureProfile).filter_by(hash=dataset.overall_checksum).all()
    return sorted((row.feature, row.type, row.distinct_values, row.minimum_value, row.maximum_value,
                   row.num_missing_values, row.percentage_missing_values) for row in rows)


def category_entries(summary, names):
    """The summary's entries of the named columns, each as {label: count}."""
    return {name: dict(zip(*summary[name])) for name in names if name in summary}


@pytest.mark.parametrize("user_role", ["categorical", "id"])
def test_snapshot_summaries_match_pandas_and_stay_bounded(core_store, spark, monkeypatch, user_role):
    from zorq_quorvel.core.charting import generate_summary_histograms
    from zorq_quorvel.core.projects import Project

    categorical = ["code"] + (["user"] if user_role == "categorical" else [])
    roles = dict(feature_names=["user", "code", "x"], categorical_features=categorical, continuous_features=["x"],
                 id_features=["user"] if user_role == "id" else [], target_name="y")
    shift = {"categorical": 0, "id": 7 * ROWS}[user_role]  # new content, so that nothing is stored yet
    pandas_datasets, spark_datasets = [], []
    for name, frame in zip(("base", "comparison"), tables()):
        frame = frame.assign(user=[f"u{int(text[1:]) + shift}" for text in frame["user"]])
        half = ROWS // 2
        train, valid = frame.iloc[:half], frame.iloc[half:]
        pandas_datasets.append(SimplePandasDataset(x_train=train[roles["feature_names"]], y_train=train["y"],
                                                   x_valid=valid[roles["feature_names"]], y_valid=valid["y"],
                                                   name=name, **roles))
        spark_datasets.append(SimpleSparkDataset(training_data=spark.createDataFrame(train),
                                                 validation_data=spark.createDataFrame(valid), name=name, **roles))
    project = Project(f"snapshot summaries, user {user_role}")
    project.snapshots.create(name="pandas", dataset=pandas_datasets[0], comparison_dataset=pandas_datasets[1],
                             model=None, generate_data_profiles=True)
    counted = DriverCounts(monkeypatch)
    project.snapshots.create(name="spark", dataset=spark_datasets[0], comparison_dataset=spark_datasets[1],
                             model=None, generate_data_profiles=True)
    reached = counted.values
    monkeypatch.undo()

    categories = 0
    for on_pandas, on_spark in zip(pandas_datasets, spark_datasets):
        assert stored_profile(on_spark) == stored_profile(on_pandas)
        # the stored summaries are read back, nothing is computed again
        pandas_summary, spark_summary = generate_summary_histograms(on_pandas), generate_summary_histograms(on_spark)
        assert list(spark_summary) == list(pandas_summary)
        assert category_entries(spark_summary, categorical) == category_entries(pandas_summary, categorical)
        categories += sum(len(entry) for entry in category_entries(spark_summary, categorical).values())
    assert ("user" in spark_summary) == (user_role == "categorical")
    assert categories == 2 * CODES + (2 * ROWS if user_role == "categorical" else 0)
    assert categories <= reached <= categories + NUMERIC_ALLOWANCE
