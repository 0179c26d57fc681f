"""The feature-drift root-cause scan of a Spark snapshot searches every row of
both datasets in Spark: every feature binned once, the trees of every scored
feature, measure and bound grown together, one grouped count per level. On a
table larger than the old driver bound, with a feature moved in a segment, it
finds the segments and issues the core finds on the same rows (the row counts
those of every row), without a sample or its warning, in a number of Spark
jobs that does not grow with the columns."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset

from .issue_frames import counted_run

LARGE = 120_000  # each dataset's rows: above the old bound of 100,000 rows
SMALL = 3000
DEPTH = 5  # the trees' depth


def table(rows, seed, moved, wide=False, continuous=False):
    """Features of few values (a, b, n numbers, c text; b with missing
    values), `n` moved up by `moved` where a >= 4 and c == "w". `wide` adds
    four more features of few values; `continuous` a normal feature x of
    many values, moved by `moved` where b > 6, and n moved where x > 1
    instead."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.integers(0, 6, rows).astype(float), "b": rng.integers(0, 10, rows).astype(float),
                          "c": rng.choice(["u", "v", "w"], rows), "n": rng.integers(0, 20, rows) / 2.0})
    frame.loc[rng.random(rows) < 0.05, "b"] = np.nan
    if wide:
        for k in range(4):
            frame[f"e{k}"] = rng.integers(0, 5 + k, rows).astype(float)
    if continuous:
        frame["x"] = rng.normal(size=rows)
        frame["n"] += np.where(frame.x > 1.0, moved, 0.0)
        frame["x"] += np.where(frame.b > 6, moved, 0.0)
    else:
        frame["n"] += np.where((frame.a >= 4) & (frame.c == "w"), moved, 0.0)
    frame["y"] = rng.integers(0, 2, rows)
    return frame


def snapshots(spark, rows, moved, **kinds):
    """A snapshot of pandas datasets and one of Spark datasets of the same rows."""
    arrow = spark.conf.get("spark.sql.execution.arrow.pyspark.enabled")
    spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", "true")  # the frames handed over in columns
    try:
        return made_snapshots(spark, rows, moved, **kinds)
    finally:
        spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", arrow)


def made_snapshots(spark, rows, moved, **kinds):
    made = []
    for seed, shift, name in ((1, 0.0, "base"), (2, moved, "comparison")):
        frame = table(rows, seed, shift, **kinds)
        features = [c for c in frame.columns if c != "y"]
        continuous = [c for c in features if c != "c"]
        parts = frame.iloc[:rows // 4], frame.iloc[rows // 2:], frame.iloc[rows // 4:rows // 2]
        core = SimpleDatasetBuilder.from_split_dataframes(
            *parts, target_feature="y", cat_features=["c"], cont_features=continuous,
            dataset_name=name).set_categorical_target().build()
        on_spark = SimpleSparkDataset(*[spark.createDataFrame(part) for part in parts], name=name,
                                      feature_names=features, categorical_features=["c"],
                                      continuous_features=continuous, target_name="y", target_categorical=True)
        made.append((core, on_spark))
    project = Project("feature drift over every row")
    (core_base, spark_base), (core_comparison, spark_comparison) = made
    return (project.snapshots.create(name="pandas", dataset=core_base, comparison_dataset=core_comparison, model=None),
            project.snapshots.create(name="spark", dataset=spark_base, comparison_dataset=spark_comparison, model=None))


def scanned(session, snapshot, **arguments):
    """The scan's segments and issues as plain rows, its warnings and its Spark jobs."""
    (segments, issues, _), said, jobs = counted_run(session, lambda: snapshot.scan_drift_metrics_rca(**arguments))
    segment_rows = segments[["name", "business_rule", "number_of_samples", "total_number_of_samples"]].values.tolist()
    issue_rows = issues[["name", "feature", "measure", "segment"]].values.tolist()
    values = issues["measure_value"].astype(float).tolist()
    return segment_rows, issue_rows, values, said, jobs


def flagged_rules(segments, issues, feature, measure):
    rules = {row[0]: row[1] for row in segments}
    return {rules[row[3]] for row in issues if row[1] == feature and row[2] == measure}


@pytest.fixture(scope="module")
def large(spark):
    return snapshots(spark, LARGE, 3.0)


def test_spark_feature_drift_segments_are_the_cores_over_every_row(large, spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", 1000)
    on_pandas, on_spark = large
    core_segments, core_issues, core_values, _, _ = scanned(spark, on_pandas)
    segments, issues, values, said, jobs = scanned(spark, on_spark)
    assert segments == core_segments
    assert issues == core_issues
    assert values == pytest.approx(core_values, rel=1e-9)
    # every row of the base dataset is counted, none sampled
    assert segments[0][1:] == ["all", LARGE, LARGE]
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    # the binning (two aggregations), then one grouped count per level (the
    # levels 0 to DEPTH - 1) for all the trees of all the features together,
    # each two jobs (or three) under adaptive execution
    assert jobs <= 6 + 2 * DEPTH
    # the planted segment of n (a >= 4 with c == "w") is an issue of psi
    flagged = flagged_rules(segments, issues, "n", "psi")
    assert flagged and all('`c` == "w"' in rule or "`a` > 3.0" in rule for rule in flagged), flagged


@pytest.fixture(scope="module")
def small(spark):
    return snapshots(spark, SMALL, 3.0)


@pytest.mark.parametrize("arguments", [
    dict(features=["n"], drift_measures=["psi"], thresholds={"psi": (0.0, 0.1)}),  # one tree
    dict(features=["n", "c"], minimum_segment_size=200, ignore_upper_threshold=False),  # both bounds
    dict(features=["b", "n"], drift_measures=["jensen_shannon", "kolmogorov_smirnov"], find_most_granular=True),
])
def test_the_scans_parameters_act_as_on_the_core(small, spark, arguments):
    on_pandas, on_spark = small
    core_segments, core_issues, core_values, _, _ = scanned(spark, on_pandas, **arguments)
    segments, issues, values, _, _ = scanned(spark, on_spark, **arguments)
    assert segments == core_segments
    assert issues == core_issues
    assert values == pytest.approx(core_values, rel=1e-9)
    assert {row[1] for row in issues} <= set(arguments["features"])


def test_the_spark_jobs_do_not_grow_with_the_columns(small, spark):
    counted = []
    for wide in (False, True):
        _, on_spark = snapshots(spark, SMALL, 3.0, wide=True) if wide else small
        features = ["a", "n"] if not wide else None  # two columns scored, or all eight
        _, issues, _, _, jobs = scanned(spark, on_spark, features=features)
        assert "n" in {row[1] for row in issues}
        counted.append(jobs)
    assert counted[1] <= 6 + 2 * DEPTH
    assert counted[1] <= counted[0] + 2, counted  # at most one level more, not one job per column


def test_a_feature_of_many_values_is_searched_within_one_bin_of_the_core(spark):
    """x holds thousands of values: scored, it is counted in the core's bucket
    edges (psi and Jensen-Shannon equal the core's); split on, its thresholds
    are the percentiles of every row, within one bin (1% of the rows) of the
    core's node quantiles."""
    on_pandas, on_spark = snapshots(spark, SMALL, 1.0, continuous=True)
    arguments = dict(features=["x"], drift_measures=["psi", "jensen_shannon"])
    core = scanned(spark, on_pandas, **arguments)
    found = scanned(spark, on_spark, **arguments)
    assert found[0] == core[0] and found[1] == core[1]
    assert found[2] == pytest.approx(core[2], rel=1e-9)
    # the planted segment of x (b > 6) is found
    flagged = flagged_rules(found[0], found[1], "x", "psi")
    assert any("6.0 < `b`" in rule or "`b` > 6.0" in rule for rule in flagged), flagged
    # n scored over x as a split feature: the first split is on x in both,
    # its threshold within one bin (1% of the rows) of the core's
    arguments = dict(features=["n"], drift_measures=["psi"])
    core = scanned(spark, on_pandas, **arguments)[0]
    found = scanned(spark, on_spark, **arguments)[0]
    assert found[1][1].startswith("`x` > ") and core[1][1].startswith("`x` > "), (found[:3], core[:3])
    assert abs(found[1][2] - core[1][2]) <= SMALL // 100
