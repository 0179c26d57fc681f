"""Concept drift on Spark bins each continuous column at the exact order
statistics numpy.quantile reads of the pooled rows: each position bracketed
by approximate quantiles, the values strictly inside the brackets listed and
the position read among them. Whatever the brackets' accuracy and reach (so
that they hold a whole column, hold ties, or miss their positions and narrow
in again), the scan's frames are the core's on the same rows, and repeated
values are counted, not brought to the driver. The brackets' settings are
module settings of the Spark datasets, which a session's settings override."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.spark.datasets import SimpleSparkDataset
from zorq_quorvel.spark.datasets import base_spark_dataset

from . import issue_frames

ACCURACY = "zorq_quorvel.orderStatisticAccuracy"
REACH = "zorq_quorvel.orderStatisticReach"
# the module settings of the same meaning, which the session's override
MODULE = {ACCURACY: "ORDER_STATISTIC_ACCURACY", REACH: "ORDER_STATISTIC_REACH"}
ROWS = 400  # per dataset
CONTINUOUS = ["spread", "ties", "zeros", "gaps"]
FEATURES = CONTINUOUS + ["cat"]


def table(seed, shifted, rows=ROWS):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "spread": rng.normal(size=rows) + (0.3 if shifted else 0.0),  # distinct values
        "ties": rng.integers(0, 4, rows).astype(float),                # a few values, each at many positions
        # signed zeros on most rows, equal to numpy and to Spark alike
        "zeros": np.where(rng.random(rows) < 0.7, np.where(rng.random(rows) < 0.5, -0.0, 0.0),
                          rng.normal(size=rows)),
        "gaps": rng.normal(size=rows),
        "cat": rng.integers(0, 3, rows),
    })
    frame.loc[::97, "gaps"] = np.nan  # numpy's quantile of NaN: NaN edges
    frame["y"] = (rng.random(rows) < np.where(frame["spread"] > 0, 0.6 if shifted else 0.3, 0.4)).astype(int)
    return frame


def twins(spark, frames, name):
    half = len(frames[0]) // 2

    def on_pandas(frame, side):
        return SimplePandasDataset(x_train=frame[FEATURES].iloc[:half], y_train=frame["y"].iloc[:half],
                                   x_valid=frame[FEATURES].iloc[half:], y_valid=frame["y"].iloc[half:],
                                   feature_names=FEATURES, categorical_features=["cat"],
                                   continuous_features=CONTINUOUS, target_name="y", name=side)

    def on_spark(frame, side):
        return SimpleSparkDataset(training_data=spark.createDataFrame(frame.iloc[:half]),
                                  validation_data=spark.createDataFrame(frame.iloc[half:]),
                                  feature_names=FEATURES, categorical_features=["cat"],
                                  continuous_features=CONTINUOUS, target_name="y", name=side)

    return issue_frames.twin_snapshots(name, tuple(on_pandas(f, s) for f, s in zip(frames, ("base", "shifted"))),
                                       tuple(on_spark(f, s) for f, s in zip(frames, ("base", "shifted"))))


@pytest.fixture
def settings(spark, monkeypatch):
    """Sets the brackets' settings for one test, as module settings or as the
    session's, then puts both back."""
    previous = {key: spark.conf.get(key, None) for key in (ACCURACY, REACH)}

    def put(accuracy, reach, session=False):
        for key, value in ((ACCURACY, accuracy), (REACH, reach)):
            if session:
                spark.conf.set(key, str(value))
            else:
                spark.conf.unset(key)
                monkeypatch.setattr(base_spark_dataset, MODULE[key], value)

    yield put
    for key, value in previous.items():
        if value is None:
            spark.conf.unset(key)
        else:
            spark.conf.set(key, value)


@pytest.fixture(scope="module")
def pair(core_store, spark):
    return twins(spark, (table(1, False), table(2, True)), "concept drift bins")


@pytest.mark.parametrize("accuracy, reach, bins, session", [
    (50000, 2, 10, False),  # the defaults: brackets about each position
    (1, 2, 10, False),      # brackets as wide as the column: its values listed whole
    (40, 2, 7, False),      # wide brackets holding runs of ties and both zeros
    (40, 0, 10, False),     # brackets about the approximate position only: most miss and narrow in
    (3, 0, 3, False),       # coarse approximations missing by far
    (40, 0, 7, True),       # the session's settings, over module settings the scan would refuse
])
def test_the_bins_are_numpys_whatever_the_brackets(spark, pair, settings, monkeypatch, accuracy, reach, bins,
                                                    session):
    settings(accuracy, reach, session=session)
    if session:
        for name in MODULE.values():
            monkeypatch.setattr(base_spark_dataset, name, 0 if "ACCURACY" in name else 3)
    on_pandas, on_spark = pair
    core = on_pandas.scan_concept_drift_metrics(number_of_bins=bins)
    counted = issue_frames.DriverCounts(monkeypatch)
    found = on_spark.scan_concept_drift_metrics(number_of_bins=bins)
    issue_frames.assert_same_issues(core, found)
    assert len(found[2]) > 0
    if accuracy == 1:
        # the setting is read: a bracket of the whole column lists every
        # distinct pooled value of the spread column
        assert counted.values >= 2 * ROWS


def test_repeated_values_are_counted_not_brought_over(core_store, spark, settings, monkeypatch):
    rows = 1000
    frames = (table(3, False, rows), table(4, True, rows))
    for frame in frames:
        frame["gaps"] = frame["gaps"].fillna(0.5)
    on_pandas, on_spark = twins(spark, frames, "concept drift bins bounded")
    settings(400, 2)
    core = on_pandas.scan_concept_drift_metrics(number_of_bins=4)
    counted = issue_frames.DriverCounts(monkeypatch)
    found = on_spark.scan_concept_drift_metrics(number_of_bins=4)
    issue_frames.assert_same_issues(core, found)
    # four columns of 2 * rows pooled values: the brackets' few values each,
    # where listing a column of ties (or a whole column) alone brings 2 * rows
    assert 0 < counted.values < 2 * rows


@pytest.mark.parametrize("key, value, session", [
    (ACCURACY, "0", True), (ACCURACY, "many", True), (REACH, "3", True),
    (ACCURACY, 0, False), (ACCURACY, "50000", False), (ACCURACY, True, False), (ACCURACY, 2 ** 31, False),
    (REACH, 3, False), (REACH, None, False),
])
def test_a_bad_bracket_setting_is_refused(spark, pair, settings, monkeypatch, key, value, session):
    settings(50000, 2)
    if session:
        spark.conf.set(key, value)
        words = "The Spark setting " + key.replace(".", r"\.")
    else:
        monkeypatch.setattr(base_spark_dataset, MODULE[key], value)
        words = MODULE[key]
    with pytest.raises(ValueError, match=words + " must be a whole number"):
        pair[1].scan_concept_drift_metrics()
