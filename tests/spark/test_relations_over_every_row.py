"""The scans that relate columns to each other (concept drift, target and
demographic leakage, the bias metrics) read every row of a Spark snapshot,
computed in Spark: on a table larger than the driver's row bound they give
the core's issues on the same rows, without a sample or its warning, in a
number of Spark jobs that does not grow with the columns."""
import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.db.models import Scan, get_session
from zorq_quorvel.core.measures import drift_measures
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots.snapshot_scans import concept_drift_metrics_scan
from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset

from .issue_frames import bias_twins, scanned, twin_snapshots

ROWS = 3000  # per dataset: above the bound the tests set below
BOUND = 500
NUMERIC = ["x", "ints", "holes"]
CATEGORIES = ["colour", "cat"]
FEATURES = NUMERIC + CATEGORIES


def table(seed, shifted):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=ROWS)
    colour = rng.choice(np.array(["red", "green", "blue", None], dtype=object), ROWS)
    holes = rng.normal(size=ROWS)
    holes[rng.random(ROWS) < 0.01] = np.nan
    # the target's share moves by 0.1 among the blue rows only: a concept
    # drift every row shows and a sample of the bound's size seldom does
    share = 0.3 + 0.2 * (x > 1) + np.where(shifted & (colour == "blue"), 0.1, 0.0)
    return pd.DataFrame({"x": x, "ints": rng.integers(0, 40, ROWS), "holes": holes, "colour": colour,
                         "cat": rng.integers(0, 3, ROWS), "y": (rng.random(ROWS) < share).astype(int)})


@pytest.fixture(scope="module")
def frames():
    return table(1, False), table(2, True)


def spark_dataset(spark, frame, name, features=FEATURES):
    frame = frame[features + ["y"]]
    return SimpleSparkDataset(training_data=spark.createDataFrame(frame.iloc[:ROWS // 2]),
                              validation_data=spark.createDataFrame(frame.iloc[ROWS // 2:]),
                              feature_names=features, categorical_features=[n for n in CATEGORIES if n in features],
                              continuous_features=[n for n in NUMERIC if n in features], target_name="y", name=name)


def pandas_dataset(frame, name):
    half = ROWS // 2
    return SimplePandasDataset(x_train=frame[FEATURES].iloc[:half], y_train=frame["y"].iloc[:half],
                               x_valid=frame[FEATURES].iloc[half:], y_valid=frame["y"].iloc[half:],
                               feature_names=FEATURES, categorical_features=CATEGORIES, continuous_features=NUMERIC,
                               target_name="y", name=name)


@pytest.fixture(scope="module")
def twins(core_store, spark, frames):
    return twin_snapshots(
        "relations over every row", (pandas_dataset(frames[0], "base"), pandas_dataset(frames[1], "shifted")),
        (spark_dataset(spark, frames[0], "base"), spark_dataset(spark, frames[1], "shifted")))


# bounds the planted drift crosses and chance among every row seldom does
CONCEPT = {"thresholds": {"jensen_shannon_distance": (0.0, 0.05), "kl_divergence": (0.0, 0.01)},
           "concept_drift_measures": ["jensen_shannon_distance", "kl_divergence"]}


def same_issues(found, core):
    assert [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-12, abs=1e-300)


def every_measure(snapshot, **arguments):
    """Each feature's value of each concept-drift measure (those no issue shows too)."""
    measured = concept_drift_metrics_scan.calculate_concept_drift_measures(
        snapshot, list(drift_measures.CONCEPT_DRIFT_MEASURES), logging.getLogger("test"), **arguments)
    return sorted((feature, name, value) for feature, values in measured.items() for name, value in values.items())


def test_concept_drift_over_every_row(twins, spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = twins
    core, _, _ = scanned(spark, on_pandas, "scan_concept_drift_metrics", **CONCEPT)
    found, said, _ = scanned(spark, on_spark, "scan_concept_drift_metrics", **CONCEPT)
    same_issues(found, core)
    assert {row[0] for row in core} == {"colour"}  # the planted drift, and no other
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    # every value of every feature: a continuous one with missing values,
    # whole numbers, text with missing values
    for bins in (10, 4):
        core = every_measure(on_pandas, number_of_bins=bins)
        assert len(core) == 3 * len(FEATURES)
        same_issues(every_measure(on_spark, number_of_bins=bins), core)
    # a sample only when asked: it misses the drift, the same one each time
    sampled = scanned(spark, on_spark, "scan_concept_drift_metrics", sample_rows=BOUND, **CONCEPT)[0]
    assert sampled != found
    assert scanned(spark, on_spark, "scan_concept_drift_metrics", sample_rows=BOUND, **CONCEPT)[0] == sampled
    assert "sample_rows" in on_spark.scan_concept_drift_metrics.__doc__
    session = get_session()
    session.expire_all()
    stored = [scan.config.config["scan_concept_drift_metrics"]["sample_rows"]
              for scan in session.query(Scan).filter_by(snapshot_id=on_spark.id).all()
              if "scan_concept_drift_metrics" in scan.config.config]
    assert {None, BOUND} <= set(stored)


def test_concept_drift_of_a_continuous_target(core_store, spark, frames):
    features = ["ints", "holes", "colour", "cat"]

    def spark_side(frame, name):
        return SimpleSparkDataset(training_data=spark.createDataFrame(frame[features + ["x"]]), feature_names=features,
                                  categorical_features=CATEGORIES, continuous_features=["ints", "holes"],
                                  target_name="x", target_categorical=False, name=name)

    def pandas_side(frame, name):
        return SimplePandasDataset(x_train=frame[features], y_train=frame["x"], feature_names=features,
                                   categorical_features=CATEGORIES, continuous_features=["ints", "holes"],
                                   target_name="x", target_categorical=False, name=name)

    project = Project("continuous target")
    shifted = frames[1].assign(x=frames[1]["x"] + np.where(frames[1]["cat"] == 2, 0.5, 0.0))
    on_pandas = project.snapshots.create(name="p", dataset=pandas_side(frames[0], "a"),
                                         comparison_dataset=pandas_side(shifted, "b"), model=None)
    on_spark = project.snapshots.create(name="s", dataset=spark_side(frames[0], "a"),
                                        comparison_dataset=spark_side(shifted, "b"), model=None)
    core = scanned(spark, on_pandas, "scan_concept_drift_metrics", **CONCEPT)[0]
    assert "cat" in {row[0] for row in core}
    same_issues(scanned(spark, on_spark, "scan_concept_drift_metrics", **CONCEPT)[0], core)
    same_issues(every_measure(on_spark), every_measure(on_pandas))


def test_spark_jobs_do_not_grow_with_the_columns(core_store, spark, frames, twins):
    project = Project("one column")
    narrow = project.snapshots.create(name="narrow", dataset=spark_dataset(spark, frames[0], "a", ["x", "colour"]),
                                      comparison_dataset=spark_dataset(spark, frames[1], "b", ["x", "colour"]),
                                      model=None)
    leaky = leaky_table(3)
    jobs = {}
    for features in (["x", "colour"], LEAKY):
        snapshot = leaky_twins(spark, leaky, "y", True, features)[1]
        for scan in ("scan_target_leakage", "scan_demographic_leakage"):
            jobs[scan, len(features)] = scanned(spark, snapshot, scan)[2]
    for snapshot in (narrow, twins[1]):
        jobs["scan_concept_drift_metrics", len(snapshot.dataset.feature_names)] = scanned(
            spark, snapshot, "scan_concept_drift_metrics", **CONCEPT)[2]
    print(jobs)
    # concept drift: the continuous columns' counts, the brackets of their
    # order statistics, the counts within the brackets and the cells;
    # leakage: the categories of the target or protected attribute, the
    # moments and the cells; each one query (two jobs under adaptive query
    # execution)
    bound = {"scan_concept_drift_metrics": 8}
    assert all(1 <= count <= bound.get(name, 6) for (name, _), count in jobs.items()), jobs
    for scan in ("scan_target_leakage", "scan_demographic_leakage", "scan_concept_drift_metrics"):
        counts = [count for (name, _), count in jobs.items() if name == scan]
        assert max(counts) - min(counts) <= 1, jobs


def leaky_table(seed):
    rng = np.random.default_rng(seed)
    frame = table(seed, False)
    frame["group"] = rng.integers(0, 3, ROWS)
    # a feature that leaks the target, one that stands in for the group, and
    # a text target
    frame["leak"] = frame["y"] + rng.normal(scale=0.15, size=ROWS)
    frame["proxy"] = np.where(rng.random(ROWS) < 0.9, np.where(frame["group"] == 1, "north", "south"), "east")
    frame["answer"] = np.where(frame["y"] == 1, "yes", "no")
    return frame


LEAKY = FEATURES + ["leak", "proxy"]
LEAKY_CATEGORIES = CATEGORIES + ["proxy", "pair"]  # pair: a binary column one test adds


def leaky_twins(spark, frame, target, target_categorical, features=LEAKY):
    on_pandas, on_spark = bias_twins(spark, frame, target, target_categorical, features, LEAKY_CATEGORIES, ROWS // 2)
    project = Project(f"leakage {target}")
    return tuple(project.snapshots.create(name=dataset.name, dataset=dataset, model=None)
                 for dataset in (on_pandas, on_spark))


@pytest.mark.parametrize("target, target_categorical", [("y", True), ("answer", True), ("x", False)])
def test_leakage_over_every_row(core_store, spark, monkeypatch, target, target_categorical):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    frame = leaky_table(3)
    features = [name for name in LEAKY if name != target]
    on_pandas, on_spark = leaky_twins(spark, frame, target, target_categorical, features)
    for scan in ("scan_target_leakage", "scan_demographic_leakage"):
        # every feature's value (each an issue above 0; Pearson's coefficient
        # of the column with a missing value is NaN, no issue), then a bound
        core, _, _ = scanned(spark, on_pandas, scan, leakage_threshold=0.0)
        found, said, _ = scanned(spark, on_spark, scan, leakage_threshold=0.0)
        assert {row[0] for row in core} >= set(features) - {"holes"}
        same_issues(found, core)
        assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
        core, _, _ = scanned(spark, on_pandas, scan, leakage_threshold=0.5)
        same_issues(scanned(spark, on_spark, scan, leakage_threshold=0.5)[0], core)
        planted = "proxy" if scan == "scan_demographic_leakage" else ("leak" if target != "x" else None)
        if planted:
            assert planted in {row[0] for row in core}


def test_a_binary_protected_attribute_takes_one_measure_on_both_roads(core_store, spark):
    # the dataset interface gives no categories of a name that is neither a
    # feature nor the target, which a Spark dataset's own answer for its
    # protected attribute must not change
    frame = leaky_table(4)
    frame["group"] = frame["group"] % 2
    on_pandas, on_spark = leaky_twins(spark, frame, "y", True, [name for name in LEAKY if name != "y"])
    core, _, _ = scanned(spark, on_pandas, "scan_demographic_leakage", leakage_threshold=0.0)
    found, _, _ = scanned(spark, on_spark, "scan_demographic_leakage", leakage_threshold=0.0)
    assert core
    same_issues(found, core)


@pytest.mark.parametrize("bins", [0, -2, 2.5, True, "3", 10 ** 6])
def test_a_wrong_number_of_bins_is_refused_on_both_roads(twins, bins):
    for snapshot in twins:
        with pytest.raises(ValueError, match="^number_of_bins must be a whole number of bins from 1 to 10000"):
            snapshot.scan_concept_drift_metrics(number_of_bins=bins)


def test_a_continuous_targets_leakage_asks_the_categories_of_all_features_at_once(core_store, spark):
    # whether a categorical feature is binary picks its measure against a
    # continuous target: one aggregation for every feature, not a query each
    frame = leaky_table(5)
    frame["pair"] = (frame["cat"] == 1).astype(int)
    jobs = []
    for features in (["ints", "colour"], ["ints", "colour", "cat", "proxy", "pair"]):
        on_pandas, on_spark = leaky_twins(spark, frame, "x", False, features)
        core, _, _ = scanned(spark, on_pandas, "scan_target_leakage", leakage_threshold=0.0)
        found, _, counted = scanned(spark, on_spark, "scan_target_leakage", leakage_threshold=0.0)
        same_issues(found, core)
        jobs.append(counted)
    assert jobs[0] == jobs[1]
