"""The target-drift root-cause scan of a Spark snapshot searches every row
of both datasets in Spark: on tables larger than the driver's row bound,
with a segment where the target's share moved, it finds the segments the
core finds on the same rows (same rules, row counts and issues, the row
counts those of every row), without a sample or its warning, in a number of
Spark jobs bounded by the depth of the trees, not by the trees or their
candidate segments."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset

from .issue_frames import counted_run

ROWS = 2400  # each dataset's rows: above the bound the tests set
BOUND = 300
DEPTH = 5  # the trees' depth
FEATURES = ["a", "b", "c", "u"]


def table(seed, moved, numeric_target, continuous=False):
    """Features of few values each (a, b, u numbers, c text) and a target
    whose share of 1 (or mean, for the numeric target) is `moved` higher
    where a >= 4 and c == "w" (`continuous`: a numeric target of a value
    a row, counted in bucket edges)."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.integers(0, 6, ROWS).astype(float), "b": rng.integers(0, 10, ROWS),
                          "c": rng.choice(["u", "v", "w"], ROWS), "u": rng.integers(0, 40, ROWS) / 4.0})
    planted = (frame.a >= 4) & (frame.c == "w")
    if continuous:
        frame["y"] = rng.normal(size=ROWS) + np.where(planted, 2 * moved, 0)
    elif numeric_target:
        frame["y"] = rng.integers(0, 5, ROWS) + np.where(planted, 3 * moved, 0)
        frame["y"] = frame["y"].astype(float)
    else:
        frame["y"] = np.where(rng.random(ROWS) < np.where(planted, 0.3 + moved, 0.3), 1, 0)
    return frame


def datasets_of(spark, frame, name, numeric_target):
    parts = frame.iloc[:ROWS // 4], frame.iloc[ROWS // 2:], frame.iloc[ROWS // 4:ROWS // 2]
    builder = SimpleDatasetBuilder.from_split_dataframes(
        *parts, target_feature="y", cat_features=["c"], cont_features=["a", "b", "u"], dataset_name=name)
    core = (builder if numeric_target else builder.set_categorical_target()).build()
    on_spark = SimpleSparkDataset(*[spark.createDataFrame(part) for part in parts], name=name, feature_names=FEATURES,
                                  categorical_features=["c"], continuous_features=["a", "b", "u"], target_name="y",
                                  target_categorical=not numeric_target)
    return core, on_spark


@pytest.fixture(scope="module", params=["categorical target", "numeric target", "continuous target"])
def twins(request, core_store, spark):
    numeric_target = request.param != "categorical target"
    continuous = request.param == "continuous target"
    (core_base, spark_base), (core_comparison, spark_comparison) = (
        datasets_of(spark, table(seed, moved, numeric_target, continuous), name, numeric_target)
        for seed, moved, name in ((1, 0.0, "base"), (2, 0.5 if not numeric_target else 1.0, "comparison")))
    project = Project("target drift over every row")
    return (project.snapshots.create(name="pandas", dataset=core_base, comparison_dataset=core_comparison, model=None),
            project.snapshots.create(name="spark", dataset=spark_base, comparison_dataset=spark_comparison, model=None))


def scanned(session, snapshot, **arguments):
    """The scan's segments and issues as plain rows, its warnings and its Spark jobs."""
    (segments, issues, _), said, jobs = counted_run(
        session, lambda: snapshot.scan_target_drift_metrics_rca(**arguments))
    segment_rows = segments[["name", "business_rule", "number_of_samples", "total_number_of_samples"]].values.tolist()
    issue_rows = issues[["name", "measure", "segment"]].values.tolist()
    return segment_rows, issue_rows, said, jobs


CODEGEN = "spark.sql.codegen.wholeStage"


@pytest.mark.parametrize("arguments, codegen", [
    # six trees: psi, Jensen-Shannon and the KS p-value, both bounds
    (dict(ignore_upper_threshold=False), None),
    (dict(drift_measures=["psi"], thresholds={"psi": (0.0, 0.1)}), "false"),  # one tree
])
def test_spark_target_drift_segments_are_the_cores_over_every_row(twins, spark, monkeypatch, arguments, codegen):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = twins
    core_segments, core_issues, _, _ = scanned(spark, on_pandas, **arguments)
    # the search computes the rows' bins without the session's whole-stage
    # code generation and leaves the session's own setting as it found it,
    # unset or set
    if codegen is None:
        spark.conf.unset(CODEGEN)
    else:
        spark.conf.set(CODEGEN, codegen)
    found = spark.conf.get(CODEGEN, None)
    # the search persists the rows' bins for its levels: it leaves the
    # datasets' own rows persisted and nothing of its own behind
    own_rows = [on_spark.dataset._all_data, on_spark.comparison_dataset._all_data]
    for frame in own_rows:
        frame.count()
    persisted = len(spark.sparkContext._jsc.getPersistentRDDs())
    try:
        segments, issues, said, jobs = scanned(spark, on_spark, **arguments)
        assert spark.conf.get(CODEGEN, None) == found
    finally:
        spark.conf.unset(CODEGEN)
    assert len(spark.sparkContext._jsc.getPersistentRDDs()) == persisted
    assert all(frame.storageLevel.useMemory for frame in own_rows)
    assert segments == core_segments
    assert issues == core_issues
    # every row of the base dataset is counted, none sampled
    assert segments[0][1:] == ["all", ROWS, ROWS]
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    # the binning, then one grouped count per level for all the trees
    # together, two jobs each under adaptive execution; a numeric target's
    # bucket edges cost the datasets' own range and spread queries (about 12)
    numeric_target = not on_spark.dataset.target_categorical
    assert jobs <= (12 if not numeric_target else 24) + 2 * DEPTH
    # the planted segment, a >= 4 (with c == "w"), is an issue of psi (the
    # numeric target's shift shows over all rows already)
    rules = {row[0]: row[1] for row in segments}
    # (a target of a value a row: of any measure)
    continuous = len(np.unique(on_pandas.dataset.target)) > 100
    flagged = {rules[row[2]] for row in issues if row[1] == "psi" or continuous}
    assert any("`a` > 3.0" in rule for rule in flagged) or (numeric_target and "all" in flagged), flagged


@pytest.mark.parametrize("driver_bytes, jobs_per_level", [(None, 1), (0, 2)], ids=["on the driver", "in Spark"])
def test_a_levels_cells_are_summed_on_the_driver_or_in_spark_alike(twins, spark, monkeypatch, driver_bytes,
                                                                    jobs_per_level):
    # the partitions' cells of a level reach the driver as they are up to
    # SEARCH_LEVEL_DRIVER_BYTES (one job a level), else are summed in Spark
    # first (a shuffle: two jobs a level); both give the core's segments
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    if driver_bytes is not None:
        monkeypatch.setattr(base_spark_dataset, "SEARCH_LEVEL_DRIVER_BYTES", driver_bytes)
    on_pandas, on_spark = twins
    arguments = dict(drift_measures=["psi"], thresholds={"psi": (0.0, 0.1)})
    core_segments, core_issues, _, _ = scanned(spark, on_pandas, **arguments)
    segments, issues, _, jobs = scanned(spark, on_spark, **arguments)
    assert (segments, issues) == (core_segments, core_issues)
    numeric_target = not on_spark.dataset.target_categorical
    assert jobs <= (12 if not numeric_target else 24) + jobs_per_level * DEPTH


@pytest.mark.parametrize("wrong", [-1, 2.5, True, "64"])
def test_a_wrong_driver_bytes_setting_is_refused(twins, spark, monkeypatch, wrong):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    monkeypatch.setattr(base_spark_dataset, "SEARCH_LEVEL_DRIVER_BYTES", wrong)
    with pytest.raises(ValueError, match="SEARCH_LEVEL_DRIVER_BYTES must be a whole number of bytes of at least 0"):
        twins[1].scan_target_drift_metrics_rca(drift_measures=["psi"])


def edge_table(seed, moved):
    """Categories that a search's lookup of literal values could misread: an
    empty text, a text ending in NUL, texts beyond ASCII, whole numbers past
    32 bits and below zero; the target's share of 1 is `moved` higher where
    the text is the one ending in NUL and the number is 2**33."""
    rng = np.random.default_rng(seed)
    texts = np.array(["", "a\x00", "a", "é", "日本"], dtype=object)
    frame = pd.DataFrame({"t": rng.choice(texts, ROWS),
                          "k": rng.choice(np.array([-3, 0, 7, 2 ** 33], dtype="int64"), ROWS),
                          "x": rng.integers(0, 8, ROWS).astype(float)})
    planted = (frame.t == "a\x00") & (frame.k == 2 ** 33)
    frame["y"] = np.where(rng.random(ROWS) < np.where(planted, 0.3 + moved, 0.3), 1, 0)
    return frame


def psi_twins(spark, project, frames, categorical, continuous):
    """The psi search's segments and issues of a pandas snapshot and its
    Spark twin of the same two frames (each split in three, a categorical
    target y)."""
    snapshots = {}
    for side, frame in zip(("base", "comparison"), frames):
        rows = len(frame)
        parts = frame.iloc[:rows // 4], frame.iloc[rows // 2:], frame.iloc[rows // 4:rows // 2]
        core = SimpleDatasetBuilder.from_split_dataframes(
            *parts, target_feature="y", cat_features=categorical, cont_features=continuous,
            dataset_name=side).set_categorical_target().build()
        on_spark = SimpleSparkDataset(*[spark.createDataFrame(part) for part in parts], name=side,
                                      feature_names=categorical + continuous, categorical_features=categorical,
                                      continuous_features=continuous, target_name="y", target_categorical=True)
        snapshots[side] = core, on_spark
    arguments = dict(drift_measures=["psi"], thresholds={"psi": (0.0, 0.1)})
    opened = Project(project)
    return [scanned(spark, opened.snapshots.create(name=name, dataset=snapshots["base"][k],
                                                   comparison_dataset=snapshots["comparison"][k], model=None),
                    **arguments)[:2]
            for k, name in ((0, "pandas"), (1, "spark"))]


def test_categories_of_every_kind_are_binned_as_the_core_bins_them(core_store, spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    (core_segments, core_issues), (segments, issues) = psi_twins(
        spark, "target drift over categories of every kind", [edge_table(3, 0.0), edge_table(4, 0.6)], ["t", "k"], ["x"])
    assert (segments, issues) == (core_segments, core_issues)
    # the rules name the text ending in NUL apart from "a" (escaped) and the
    # number past 32 bits as it is
    rules = " ".join(row[1] for row in segments)
    assert '"a\\x00"' in rules and "8589934592" in rules, rules


def test_a_feature_of_many_values_is_split_at_its_percentiles_of_every_row(core_store, spark, monkeypatch):
    """x holds a value of its own on every row of both datasets, spread over
    several partitions (each of fewer than 1,024 values, all of them of
    more): it is binned between its percentiles over every row of both
    datasets, not a bin per value (at this size each partition's summary
    holds all its values, so they are exact: the least value with at least
    k% of the rows at or below it), and the search splits it at those
    bounds alone."""
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    rng = np.random.default_rng(5)
    frames = []
    for shift, moved in ((0.0, 0.0), (0.5, 0.5)):
        x = rng.permutation(ROWS).astype(float) + shift
        y = np.where(rng.random(ROWS) < np.where(x > 1700, 0.3 + moved, 0.3), 1, 0)
        frames.append(pd.DataFrame({"x": x, "a": rng.integers(0, 3, ROWS).astype(float), "y": y}))
    every = np.sort(np.concatenate([frame.x.to_numpy() for frame in frames]))
    percentiles = {every[-(-k * len(every) // 100) - 1] for k in range(1, 100)}
    on_spark = [SimpleSparkDataset(training_data=spark.createDataFrame(frame).repartition(3), name=name,
                                   feature_names=["x", "a"], categorical_features=[], continuous_features=["x", "a"],
                                   target_name="y", target_categorical=True)
                for frame, name in zip(frames, ("base", "comparison"))]
    snapshot = Project("many values").snapshots.create(name="spark", dataset=on_spark[0],
                                                       comparison_dataset=on_spark[1], model=None)
    segments, _, _, _ = scanned(spark, snapshot, drift_measures=["psi"])
    # the bounds of x in the rules: "`x` <= t", "`x` > t", "t < `x` <= u"
    thresholds = [float(number) for row in segments
                  for pair in re.findall(r"(-?[\d.]+) < `x`|`x` (?:<=|>) (-?[\d.]+)", row[1]) for number in pair
                  if number]
    assert thresholds, segments
    assert set(thresholds) <= percentiles, (thresholds, sorted(percentiles))


def test_a_feature_of_more_categories_than_a_small_whole_number_holds_keeps_its_bins(core_store, spark, monkeypatch):
    """The stored bins of a feature are small whole numbers where they fit:
    an identifier text of 36,000 categories over both datasets (past 32,767)
    is binned, and searched, as the core searches the same rows."""
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    rows = 18_000
    rng = np.random.default_rng(9)
    frames = []
    for moved, first in ((0.0, 0), (0.4, rows)):
        frame = pd.DataFrame({"id": [f"r{i}" for i in range(first, first + rows)],
                              "a": rng.integers(0, 6, rows).astype(float)})
        frame["y"] = np.where(rng.random(rows) < np.where(frame.a >= 4, 0.3 + moved, 0.3), 1, 0)
        frames.append(frame)
    (core_segments, core_issues), (segments, issues) = psi_twins(
        spark, "target drift over an identifier", frames, ["id"], ["a"])
    assert core_issues and any("`a`" in row[1] for row in core_segments), core_segments
    assert (segments, issues) == (core_segments, core_issues)
