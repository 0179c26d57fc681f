"""The mixed data types scan of a Spark snapshot reads every row's value,
counted in Spark: on a table larger than the driver's row bound, a text column
with a second date format in a single row is found as the core finds it on the
same rows, every check giving the core's value, in a number of Spark jobs that
does not grow with the columns."""
import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.metrics.mixed_datatypes import MIXED_DATATYPES_METRICS_REGISTRY
from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset

from .issue_frames import scan_rows

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from registered_checks import rows_read_check  # noqa: E402

ROWS = 3000
BOUND = 500
TEXT = ["when", "code", "mail", "label"]
NUMBERS = ["n", "id"]
FEATURES = TEXT + NUMBERS
CHECKS = [f.__name__ for f in MIXED_DATATYPES_METRICS_REGISTRY]


def table():
    rng = np.random.default_rng(5)
    days = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 900, ROWS), unit="D")
    when = pd.Series(days.strftime("%Y-%m-%d"), dtype=object)
    when[1234] = days[1234].strftime("%d/%m/%Y")  # one row in another format
    when[[7, 8]] = None
    code = pd.Series(rng.integers(0, 10**6, ROWS).astype(str), dtype=object)
    code[2999] = "A17"  # one value that is no number
    mail = pd.Series([f"user{i}@example.org" for i in range(ROWS)], dtype=object)
    label = pd.Series(rng.choice(["low", "High", "mid-range"], ROWS), dtype=object)
    return pd.DataFrame({"when": when, "code": code, "mail": mail, "label": label,
                         "n": rng.normal(size=ROWS), "id": rng.permutation(ROWS) + 10**6,
                         "y": rng.integers(0, 2, ROWS)})


@pytest.fixture(scope="module")
def twins(core_store, spark):
    frame, half = table(), ROWS // 2
    roles = dict(feature_names=FEATURES, categorical_features=TEXT, continuous_features=NUMBERS, target_name="y")
    project = Project("mixed datatypes over every row")
    on_pandas = SimplePandasDataset(x_train=frame[FEATURES].iloc[:half], y_train=frame["y"].iloc[:half],
                                    x_valid=frame[FEATURES].iloc[half:], y_valid=frame["y"].iloc[half:], name="p",
                                    **roles)
    on_spark = SimpleSparkDataset(training_data=spark.createDataFrame(frame.iloc[:half]),
                                  validation_data=spark.createDataFrame(frame.iloc[half:]), name="s", **roles)
    return (project.snapshots.create(name="pandas", dataset=on_pandas, model=None),
            project.snapshots.create(name="spark", dataset=on_spark, model=None))


def mixed(session, snapshot, **arguments):
    return scan_rows(session, snapshot.scan_mixed_datatypes, ["feature", "name", "metric_value"], **arguments)


def test_a_mixed_column_is_found_on_spark_as_on_pandas(twins, spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = twins
    core, _, _ = mixed(spark, on_pandas)
    found, said, jobs = mixed(spark, on_spark)
    assert found == core and ("when", "count_date_string_formats_above_threshold", 2) in core
    assert not said and 1 <= jobs <= 4
    # every check's value reported: the core's on the same rows; the text
    # columns are those of either back end when no feature is named
    every = {name: (-2.0, -1.0) for name in CHECKS}
    core, _, _ = mixed(spark, on_pandas, thresholds=every, ignore_lower_threshold=False)
    found, said, jobs = mixed(spark, on_spark, thresholds=every, ignore_lower_threshold=False)
    assert {row[0] for row in core} == set(TEXT) and len(core) == len(TEXT) * len(CHECKS)
    assert [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-12, nan_ok=True)
    _, _, one = mixed(spark, on_spark, thresholds=every, features=["when"])
    assert not said and 1 <= one <= 4 and 1 <= jobs <= 4
    assert "sample_rows" in on_spark.scan_mixed_datatypes.__doc__
    sampled, _, _ = mixed(spark, on_spark, thresholds=every, features=["code"], sample_rows=300)
    assert sampled != [row for row in core if row[0] == "code"]


def test_a_check_of_the_users_reads_every_row_on_spark(twins, spark):
    """The built-in checks read the counted values; a check the user
    registered is handed the column's rows, every row brought to the driver
    in the order of the dataset's rows, as the core hands it the column."""
    asked = dict(features=["label", "when"], ignore_lower_threshold=False,
                 thresholds={"rows_read": (-2.0, -1.0), "different_separators_count": (-2.0, -1.0)})
    with rows_read_check() as seen:
        found, said, jobs = mixed(spark, twins[1], **asked)
    assert found == [("label", "different_separators_count_above_threshold", 1),
                     ("label", "rows_read_above_threshold", ROWS),
                     ("when", "count_date_string_formats_above_threshold", 2),
                     ("when", "different_separators_count_above_threshold", 1),
                     ("when", "rows_read_above_threshold", ROWS)]
    assert not said and 1 <= jobs <= 4
    assert seen[0].tolist() == table()["label"].tolist() and seen[1].tolist() == table()["when"].tolist()


def test_columns_of_many_values_are_tallied_where_they_are(twins, spark, monkeypatch):
    """Above the bound on the distinct values a column hands to the driver
    (lowered here), the checks tally its values on the executors, batch by
    batch: the values equal the core's on the same rows, a whole-number id
    column held each value once and a float measurement included, and a check
    that fails on numbers fails as it does in the core."""
    on_pandas, on_spark = twins
    every = {name: (-2.0, -1.0) for name in CHECKS}
    asked = dict(thresholds=every, ignore_lower_threshold=False, features=TEXT)
    core, _, _ = mixed(spark, on_pandas, **asked)
    assert len(core) == len(TEXT) * len(CHECKS)
    # 40: every column but "label" (3 values) tallied; 1000: "code" and
    # "mail" (a value a row) tallied, the dates (at most 900) handed over
    for limit in (40, 1000):
        monkeypatch.setattr(base_spark_dataset, "COUNTED_VALUE_LIMIT", limit)
        found, said, jobs = mixed(spark, on_spark, **asked)
        assert [row[:2] for row in found] == [row[:2] for row in core]
        assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-12, nan_ok=True)
        assert ("mail", "check_unique_emails_above_threshold", 1) in found
        assert ("when", "count_date_string_formats_above_threshold", 2) in found
        assert not said and 1 <= jobs <= 4
    # four partitions that do not merge, 750 values each at most: "mail"'s
    # 3000 values tallied in a partition that holds more and handed over from
    # one that holds fewer, tallied then on the driver
    spark.conf.set("spark.sql.shuffle.partitions", "4")
    spark.conf.set("spark.sql.adaptive.coalescePartitions.enabled", "false")
    monkeypatch.setattr(base_spark_dataset, "COUNTED_VALUE_LIMIT", 3000)
    try:
        found, _, _ = mixed(spark, on_spark, **asked)
    finally:
        spark.conf.set("spark.sql.shuffle.partitions", "2")
        spark.conf.unset("spark.sql.adaptive.coalescePartitions.enabled")
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-12, nan_ok=True)
    monkeypatch.setattr(base_spark_dataset, "COUNTED_VALUE_LIMIT", 40)
    numeric = ["proportion_of_invalid_dates", "check_mixed_numbers_characters", "check_utf_8_encoding",
               "check_valid_uuid", "check_unique_integers"]
    asked = dict(thresholds={name: every[name] for name in numeric}, ignore_lower_threshold=False,
                 features=NUMBERS, metric_filter=numeric)
    core, _, _ = mixed(spark, on_pandas, **asked)
    found, _, _ = mixed(spark, on_spark, **asked)
    assert [row[:2] for row in found] == [row[:2] for row in core] and len(core) == 2 * len(numeric)
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-12, nan_ok=True)
    assert ("id", "check_unique_integers_above_threshold", 1) in found
    assert ("n", "check_unique_integers_above_threshold", 0) in found
    failures = []
    for snapshot in twins:
        with pytest.raises(AttributeError) as failed:
            snapshot.scan_mixed_datatypes(features=["n"], metric_filter=["check_mixed_capitalisation"])
        failures.append(str(failed.value))
    assert failures[0] == failures[1]
    with monkeypatch.context() as patched:
        patched.setattr(base_spark_dataset, "COUNTED_VALUE_LIMIT", 0)
        with pytest.raises(ValueError, match="COUNTED_VALUE_LIMIT must be a positive whole number"):
            on_spark.scan_mixed_datatypes(features=["label"])
