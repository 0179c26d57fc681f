"""The drift scans of a Spark snapshot read every row, computed in Spark: on a
table larger than the driver's row bound, with small planted shifts, they give
the issues the core gives on the same rows, without a sample or its warning,
in a number of Spark jobs that does not grow with the columns."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.db.models import Scan, get_session
from zorq_quorvel.spark.datasets import SimpleSparkDataset, base_spark_dataset

from . import issue_frames
from .issue_frames import scan_rows

ROWS = 3000  # per dataset: above the bound the tests set below
BOUND = 500
NUMERIC = ["x", "z", "ints", "w0", "w1", "w2", "w3"]
FEATURES = NUMERIC + ["cat"]
# issue bounds that every planted shift crosses and chance alone seldom does
THRESHOLDS = {"kolmogorov_smirnov": (0.01, 1.0), "psi": (0.0, 0.01), "jensen_shannon": (0.0, 0.05)}


def table(seed, shifted):
    rng = np.random.default_rng(seed)
    segment = rng.random(ROWS) < 0.1
    frame = pd.DataFrame({
        "x": rng.normal(size=ROWS) + (0.15 if shifted else 0.0),        # the whole column moved a little
        "z": rng.normal(size=ROWS) + np.where(segment & shifted, 1.0, 0.0),  # moved in a 10% segment only
        "ints": rng.integers(0, 40, ROWS),                                 # no shift: ties everywhere
        "cat": np.where(rng.random(ROWS) < (0.16 if shifted else 0.10), 7, rng.integers(0, 3, ROWS)),
        "y": (rng.random(ROWS) < (0.36 if shifted else 0.30)).astype(int),
    })
    for k in range(4):
        frame[f"w{k}"] = rng.normal(size=ROWS) * (k + 1)
    return frame


@pytest.fixture(scope="module")
def frames():
    return table(1, False), table(2, True)


def spark_dataset(spark, frame, name):
    return SimpleSparkDataset(training_data=spark.createDataFrame(frame.iloc[:ROWS // 2]),
                              validation_data=spark.createDataFrame(frame.iloc[ROWS // 2:]),
                              feature_names=FEATURES, categorical_features=["cat"], continuous_features=NUMERIC,
                              target_name="y", name=name)


def pandas_dataset(frame, name):
    half = ROWS // 2
    return SimplePandasDataset(x_train=frame[FEATURES].iloc[:half], y_train=frame["y"].iloc[:half],
                               x_valid=frame[FEATURES].iloc[half:], y_valid=frame["y"].iloc[half:],
                               feature_names=FEATURES, categorical_features=["cat"], continuous_features=NUMERIC,
                               target_name="y", name=name)


@pytest.fixture(scope="module")
def twins(core_store, spark, frames):
    return issue_frames.twin_snapshots(
        "drift over every row", (pandas_dataset(frames[0], "base"), pandas_dataset(frames[1], "shifted")),
        (spark_dataset(spark, frames[0], "base"), spark_dataset(spark, frames[1], "shifted")))


def scanned(session, snapshot, scan, **arguments):
    """The scan's issues, its warnings and its Spark jobs, at the bounds above."""
    return issue_frames.scanned(session, snapshot, scan, thresholds=THRESHOLDS, ignore_lower_threshold=False,
                                **arguments)


@pytest.mark.parametrize("scan", ["scan_drift_metrics", "scan_target_drift_metrics"])
def test_spark_finds_what_the_core_finds_on_every_row(twins, spark, monkeypatch, scan):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = twins
    core, _, _ = scanned(spark, on_pandas, scan)
    found, said, _ = scanned(spark, on_spark, scan)
    assert [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-9, abs=1e-300)
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    measured = {row[:2] for row in core}
    if scan == "scan_target_drift_metrics":
        assert ("y", "kolmogorov_smirnov") in measured
    else:
        # the planted shifts, each found by the statistic over every row; the
        # unshifted columns are not flagged by it
        assert {("x", "kolmogorov_smirnov"), ("z", "kolmogorov_smirnov"), ("cat", "psi")} <= measured
        assert not {(name, "kolmogorov_smirnov") for name in ["ints", "w0", "w1", "w2", "w3"]} & measured


def test_the_spark_jobs_do_not_grow_with_the_columns(twins, spark):
    on_spark = twins[1]
    _, _, two = scanned(spark, on_spark, "scan_drift_metrics", features=["x", "w0"])
    _, _, all_of_them = scanned(spark, on_spark, "scan_drift_metrics", features=FEATURES)
    # the summaries, the counts and the statistic's candidate buckets
    # finished in Spark, each one query (two jobs under adaptive query
    # execution)
    assert 1 <= two <= 8 and 1 <= all_of_them <= 8


def test_a_sample_only_when_asked_said_in_help_and_stored(twins, spark):
    on_pandas, on_spark = twins
    for snapshot in twins:
        assert "sample_rows" in snapshot.scan_drift_metrics.__doc__
        every_row = snapshot.scan_drift_metrics(thresholds=THRESHOLDS, ignore_lower_threshold=False, features=["x"])[1]
        sampled = snapshot.scan_drift_metrics(thresholds=THRESHOLDS, ignore_lower_threshold=False, features=["x"],
                                              sample_rows=600)[1]
        assert sampled["measure_value"].tolist() != every_row["measure_value"].tolist()
        session = get_session()
        session.expire_all()
        configs = [scan.config.config["scan_drift_metrics"]
                   for scan in session.query(Scan).filter_by(snapshot_id=snapshot.id).all()
                   if "scan_drift_metrics" in scan.config.config]
        assert {None, 600} <= {config["sample_rows"] for config in configs}
    # the same seed draws the same rows: the sampled scan is repeatable
    first = on_spark.scan_target_drift_metrics(sample_rows=800)[1]["measure_value"].tolist()
    assert on_spark.scan_target_drift_metrics(sample_rows=800)[1]["measure_value"].tolist() == first
    for wrong in (0, -3, 2.5, True, "100"):
        with pytest.raises(ValueError, match="^sample_rows must be a positive whole number of rows"):
            on_pandas.scan_drift_metrics(sample_rows=wrong)


def pipeline_issues(session, make, datasets):
    """The drift pipeline's issues as (feature, measure, value) rows, its warnings and its Spark jobs."""
    tracker = session.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline = make(datasets=datasets, threshold_lookup=THRESHOLDS)
        pipeline.run()
    jobs = len(set(tracker.getJobIdsForGroup(None)) - before)
    found = sorted((issue.feature, issue.measure.__name__, issue.measure_value) for issue in pipeline.get_issues_output())
    return found, [str(w.message) for w in caught if issubclass(w.category, UserWarning)], jobs


@pytest.mark.parametrize("name", ["IdentifyFeatureDriftPipeline", "IdentifyTargetDriftPipeline"])
def test_drift_pipelines_on_spark_datasets_read_every_row(twins, spark, monkeypatch, name):
    import zorq_quorvel.core.pipelines as pipelines

    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    make = getattr(pipelines, name)
    pairs = [(snapshot.dataset, snapshot.comparison_dataset) for snapshot in twins]
    core, _, _ = pipeline_issues(spark, make, pairs[0])
    found, said, jobs = pipeline_issues(spark, make, pairs[1])
    assert [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-9, abs=1e-300)
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    # the planted shifts, in a few Spark queries for all the columns
    measured = {row[:2] for row in core}
    if name == "IdentifyTargetDriftPipeline":
        assert "kolmogorov_smirnov" in {measure for _, measure in measured}
    else:
        assert {("x", "kolmogorov_smirnov"), ("z", "kolmogorov_smirnov"), ("cat", "psi")} <= measured
    assert 1 <= jobs <= 8


DISTRIBUTION_METRICS = ["compare_skew", "compare_kurtosis", "levenes_test", "anderson_darling"]


def distribution_change(session, snapshot, **arguments):
    """The distribution change scan's issues as (feature, issue, value) rows, its warnings and its Spark jobs."""
    return scan_rows(session, snapshot.scan_distribution_change, ["feature", "name", "metric_value"], **arguments)


def test_distribution_change_on_spark_is_the_core_on_every_row(twins, spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = twins
    # the defaults: the shift planted in a segment of z is found by the
    # Anderson-Darling test over every row, and not on a sample of the
    # bound's size (two splits of it)
    core, _, _ = distribution_change(spark, on_pandas)
    found, said, jobs = distribution_change(spark, on_spark)
    assert [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-9)
    assert {("x", "anderson_darling_below_threshold"), ("z", "anderson_darling_below_threshold")} <= {
        row[:2] for row in core}
    on_a_sample = distribution_change(spark, on_pandas, sample_rows=2 * BOUND)[0]
    assert ("z", "anderson_darling_below_threshold") not in {row[:2] for row in on_a_sample}
    # three queries for all the columns: the ranges, the buckets' counts and
    # the sums over the rows sorted within their buckets (two or three jobs
    # each under adaptive query execution)
    assert not said and 1 <= jobs <= 8
    # every metric, each value reported: the same values as SciPy's on the
    # same rows, in as many jobs for two columns as for all of them
    every = {name: (2.0, 3.0) for name in DISTRIBUTION_METRICS}
    core, _, _ = distribution_change(spark, on_pandas, thresholds=every, metric_filter=DISTRIBUTION_METRICS)
    found, said, jobs = distribution_change(spark, on_spark, thresholds=every, metric_filter=DISTRIBUTION_METRICS)
    assert len(core) == 4 * len(NUMERIC) and [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-9)
    _, _, two = distribution_change(spark, on_spark, thresholds=every, metric_filter=DISTRIBUTION_METRICS,
                                    features=["x", "w0"])
    assert not said and 1 <= two <= 8 and two == jobs


def test_distribution_change_samples_only_when_asked(twins, spark):
    on_pandas, on_spark = twins
    for snapshot in twins:
        assert "sample_rows" in snapshot.scan_distribution_change.__doc__
        every = {name: (2.0, 3.0) for name in ["levenes_test", "anderson_darling"]}
        whole = distribution_change(spark, snapshot, thresholds=every, features=["z"])[0]
        sampled = distribution_change(spark, snapshot, thresholds=every, features=["z"], sample_rows=600)[0]
        assert [row[2] for row in sampled] != [row[2] for row in whole]
        session = get_session()
        session.expire_all()
        configs = [scan.config.config["scan_distribution_change"]
                   for scan in session.query(Scan).filter_by(snapshot_id=snapshot.id).all()
                   if "scan_distribution_change" in scan.config.config]
        assert {None, 600} <= {config["sample_rows"] for config in configs}
    with pytest.raises(ValueError, match="^sample_rows must be a positive whole number of rows"):
        on_spark.scan_distribution_change(sample_rows=0)


def test_distribution_change_brings_the_driver_no_row_per_value(twins, spark, monkeypatch):
    """The moments and the Anderson-Darling terms are summed in Spark: what
    reaches the driver is a few rows per column and bucket, not one per
    distinct value (about 6000 of each continuous column here), and the statistics stay
    SciPy's on the same rows."""
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = twins
    every = {name: (2.0, 3.0) for name in DISTRIBUTION_METRICS}
    core, _, _ = distribution_change(spark, on_pandas, thresholds=every, metric_filter=DISTRIBUTION_METRICS)
    counted = issue_frames.DriverCounts(monkeypatch)
    found, said, _ = distribution_change(spark, on_spark, thresholds=every, metric_filter=DISTRIBUTION_METRICS)
    assert [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-9)
    # a row per column, and one per value-ordered bucket of each column (64
    # at this size, a bound that does not grow with the rows)
    assert not said and counted.rows <= (2 + 64) * len(NUMERIC)


@pytest.fixture
def rows_seen():
    """A distribution-change metric of the user's, registered for one test:
    its value holds the rows it was handed of each dataset."""
    from zorq_quorvel.core.metrics.distribution_change import (distribution_change_metric,
                                                               register_distribution_change_metric,
                                                               reset_metric_registry)

    def rows_seen(dataset, comparison_dataset):
        return len(dataset) * 100000 + len(comparison_dataset)

    register_distribution_change_metric(distribution_change_metric(rows_seen))
    yield "rows_seen"
    reset_metric_registry()


def test_a_users_metric_reads_every_row_unless_a_sample_is_asked(twins, spark, monkeypatch, rows_seen):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_spark = twins[1]
    assert "user" in on_spark.scan_distribution_change.__doc__ and "driver" in on_spark.scan_distribution_change.__doc__
    asked = dict(thresholds={rows_seen: (0.0, 1.0)}, metric_filter=[rows_seen], features=["x"])
    found, said, _ = distribution_change(spark, on_spark, **asked)
    assert [row[2] for row in found] == [ROWS * 100000 + ROWS]
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    # the user's sample: about the rows asked of each dataset, without a warning
    found, said, _ = distribution_change(spark, on_spark, sample_rows=1000, **asked)
    assert [row[2] for row in found] == [1000 * 100000 + 1000]
    assert not said


def test_a_replaced_conditional_probability_reads_every_row(twins, monkeypatch):
    import zorq_quorvel.core.datasets.utils as utils

    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    seen = []

    def conditional_probs(dataset, comparison_dataset, number_of_bins=10):
        seen.append((dataset.number_of_samples, comparison_dataset.number_of_samples))
        return {"x": (np.full((2, 2), 0.5), np.array([[0.5, 0.1], [0.5, 0.9]]))}

    monkeypatch.setattr(utils, "calculate_conditional_probs", conditional_probs)
    on_spark = twins[1]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        issues = on_spark.scan_concept_drift_metrics()[1]
        on_spark.scan_concept_drift_metrics(sample_rows=600)
    assert seen == [(ROWS, ROWS), (600, 600)]
    assert len(issues) > 0 and not [w for w in caught if "DRIVER_ROW_LIMIT" in str(w.message)]


def test_distribution_change_at_the_edges_of_its_sums(core_store, spark):
    """Columns where a sum of the Spark query meets an edge: one value in
    both datasets (no Anderson-Darling statistic, no spread), one value in
    each (ties only), a dataset without a finite value, infinities and
    missing values left out, a column of whole numbers, the values crowded
    into the top one of the column's value-ordered buckets by an outlier
    (ties, the greatest value among them), -0.0 in one dataset and 0.0 in
    the other: the values are the core's on the same rows."""
    rows = 40
    def crowded(step):
        # the outlier and the greatest value at the ends of a range of
        # binary fractions, so the greatest falls on the top bucket's end
        values = 1024.0 - np.arange(rows) % step * 0.25
        values[0] = -1024.0
        return values

    base = pd.DataFrame({
        "constant": [2.5] * rows,
        "two_values": [0.0] * rows,
        "no_values": np.linspace(-1.0, 1.0, rows),
        "holes": [np.inf, -np.inf, np.nan] + list(np.arange(rows - 3) % 7 * 0.5),
        "whole": (np.arange(rows) % 5) ** 2,
        "crowded": crowded(13),
        "zeros": [-0.0] * 10 + list(np.arange(rows - 10) % 4 - 1.5),
        "y": [0, 1] * (rows // 2),
    })
    comparison = pd.DataFrame({
        "constant": [2.5] * rows,
        "two_values": [1.0] * rows,
        "no_values": [np.nan] * rows,
        "holes": [np.nan] * 5 + list(np.arange(rows - 5) % 9 * 0.25),
        "whole": np.arange(rows) % 3 + 1,
        "crowded": crowded(7),
        "zeros": [0.0] * 15 + list(np.arange(rows - 15) % 3 - 0.5),
        "y": [1, 0] * (rows // 2),
    })
    columns = ["constant", "two_values", "no_values", "holes", "whole", "crowded", "zeros"]

    def spark_one(frame, name):
        return SimpleSparkDataset(training_data=spark.createDataFrame(frame), feature_names=columns,
                                  continuous_features=columns, target_name="y", name=name)

    def pandas_one(frame, name):
        return SimplePandasDataset(x_train=frame[columns], y_train=frame["y"], feature_names=columns,
                                   continuous_features=columns, target_name="y", name=name)

    on_pandas, on_spark = issue_frames.twin_snapshots(
        "distribution change edges", (pandas_one(base, "base"), pandas_one(comparison, "comparison")),
        (spark_one(base, "base"), spark_one(comparison, "comparison")))
    every = {name: (-1.0, -0.5) for name in DISTRIBUTION_METRICS}  # every finite value is outside
    core = distribution_change(spark, on_pandas, thresholds=every, metric_filter=DISTRIBUTION_METRICS)[0]
    found = distribution_change(spark, on_spark, thresholds=every, metric_filter=DISTRIBUTION_METRICS)[0]
    assert [row[:2] for row in found] == [row[:2] for row in core]
    assert [row[2] for row in found] == pytest.approx([row[2] for row in core], rel=1e-9)
    # the whole-number and gapped columns have every metric; the Anderson-Darling
    # test of two single values is one of the reported ones
    reported = {row[:2] for row in core}
    assert {(column, f"{name}_above_threshold") for name in DISTRIBUTION_METRICS
            for column in ("whole", "crowded", "zeros")} <= reported
    assert ("two_values", "anderson_darling_above_threshold") in reported
    assert not {row for row in reported if row[0] in ("constant", "no_values")}


# ---------------------------------------------------------------- near-equal columns
#
# Columns nearly equal in the two datasets are the statistic's hard case: the
# differences at the bucket ends stay near zero, so no bucket's bounds rule
# it out. Here an outlier in each dataset puts every other value in the first
# of the statistic's buckets, so that one bucket holds the statistic and
# every row of the column is a candidate row.
NEAR = ["near", "moved", "ties", "zeros"]
# every column's p-value reported
EVERY_P_VALUE = dict(thresholds={"kolmogorov_smirnov": (2.0, 3.0)}, ignore_lower_threshold=False)


def near_frames(rows, seed=5):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    frames = []
    for side in range(2):
        near = base + side * 1e-9                       # the other dataset's values a hair above each
        near[rng.random(rows) < 0.05] = np.nan           # missing values: left out
        zeros = np.where(rng.random(rows) < 0.3, -0.0 if side == 0 else 0.0, rng.normal(size=rows))
        frame = pd.DataFrame({
            "near": near,
            "moved": rng.normal(size=rows) + 0.08 * side,   # a small shift: the statistic inside the bucket
            "ties": rng.integers(0, 12 + side, rows).astype(float),  # ties across the samples
            "zeros": zeros,                                  # -0.0 in one, 0.0 in the other: equal values
            "y": rng.integers(0, 2, rows),
        })
        frame.loc[0, NEAR] = 1e6                         # the outlier of each column
        frames.append(frame)
    return frames


def near_twins(spark, rows, name):
    frames = near_frames(rows)
    roles = dict(feature_names=NEAR, continuous_features=NEAR, categorical_features=[], target_name="y")
    pandas_sets = [SimplePandasDataset(x_train=frame[NEAR], y_train=frame["y"], name=f"{name} {side}", **roles)
                   for side, frame in enumerate(frames)]
    spark_sets = [SimpleSparkDataset(training_data=spark.createDataFrame(frame), name=f"{name} {side}", **roles)
                  for side, frame in enumerate(frames)]
    return frames, issue_frames.twin_snapshots(name, pandas_sets, spark_sets)


def result_bytes(session, scan, **arguments):
    """What the scan's Spark jobs sent to the driver (their tasks' results, in bytes), and the jobs."""
    context = session.sparkContext
    before = set(context.statusTracker().getJobIdsForGroup(None))
    scan(**arguments)
    jobs = set(context.statusTracker().getJobIdsForGroup(None)) - before
    store = context._jsc.sc().statusStore()
    stages = {stage for job in jobs for stage in context.statusTracker().getJobInfo(job).stageIds}
    return sum(stage_result_size(store, stage) for stage in stages), len(jobs)


def stage_result_size(store, stage):
    """A stage's task results in bytes; 0 for a stage the store no longer
    holds: one that its job skipped (its shuffle already written) ran no task
    and sent nothing, and in a long session the store drops those first."""
    from py4j.protocol import Py4JJavaError

    try:
        return store.lastStageAttempt(stage).resultSize()
    except Py4JJavaError as error:
        if "NoSuchElementException" not in str(error.java_exception.getClass().getName()):
            raise
        return 0


BATCH_ROWS = "spark.sql.execution.arrow.maxRecordsPerBatch"


def test_near_equal_columns_give_the_cores_statistic_in_spark(core_store, spark):
    from scipy import stats

    frames, (on_pandas, on_spark) = near_twins(spark, 3000, "near-equal")
    core, _, _ = issue_frames.scanned(spark, on_pandas, "scan_drift_metrics", **EVERY_P_VALUE)
    found, said, jobs = issue_frames.scanned(spark, on_spark, "scan_drift_metrics", **EVERY_P_VALUE)
    # the same statistic gives the same p-value, to the last bit
    assert [row[:2] for row in found] == [(name, "kolmogorov_smirnov") for name in sorted(NEAR)]
    assert found == core and not said and 1 <= jobs <= 8
    for name, _, p_value in found:
        values = [frame[name].to_numpy() for frame in frames]
        assert p_value == pytest.approx(stats.ks_2samp(*[v[~np.isnan(v)] for v in values]).pvalue, rel=1e-9)
    p_values = {row[0]: row[2] for row in found}
    assert p_values["moved"] < 0.05 and p_values["zeros"] > 0.5
    # Every row is in one cell here, so each batch's values of it were
    # counted per value before they travelled (the ties' once per value and
    # sample); in batches of a few rows no cell gathers enough of a batch's
    # values for that, and they travel as they come: the same statistic.
    previous = spark.conf.get(BATCH_ROWS, None)
    spark.conf.set(BATCH_ROWS, "4")
    try:
        as_they_come, said, _ = issue_frames.scanned(spark, on_spark, "scan_drift_metrics", **EVERY_P_VALUE)
    finally:
        if previous is None:
            spark.conf.unset(BATCH_ROWS)
        else:
            spark.conf.set(BATCH_ROWS, previous)
    assert as_they_come == core and not said


def test_near_equal_columns_bring_a_few_numbers_to_the_driver_whatever_the_rows(core_store, spark):
    # four times the rows, every one of them in a candidate bucket: the
    # statistic is finished in Spark, so what reaches the driver does not grow
    sent = [result_bytes(spark, near_twins(spark, rows, f"near-equal {rows}")[1][1].scan_drift_metrics,
                         **EVERY_P_VALUE)
            for rows in (2000, 8000)]
    (small, small_jobs), (large, large_jobs) = sent
    assert large < 1.25 * small and large < 256 * 1024
    assert small_jobs == large_jobs


def lattice_frames(rows):
    """Columns of residues of the row number, the other dataset's shifted by
    a few of its values or equal: every bucket of the statistic is a
    candidate, and every value is walked."""
    row = np.arange(rows)
    frames = []
    for side in range(2):
        frames.append(pd.DataFrame({
            "shifted": (row * 7919) % 10007 / 10.0 + 0.3 * side,
            "equal": (row * 104729) % 20011 * 1.0,
            "coarse": ((row * 31) % 997 // 7 + side * (row % 3 == 0)).astype(float),
            "y": row % 2,
        }))
    return frames


@pytest.mark.parametrize("frames_of", [near_frames, lattice_frames], ids=["one cell", "every bucket"])
def test_the_walk_of_values_sent_with_the_counts_or_read_again_gives_the_cores_statistic(core_store, spark,
                                                                                        monkeypatch, frames_of):
    frames = frames_of(6000)
    names = [name for name in frames[0].columns if name != "y"]
    roles = dict(feature_names=names, continuous_features=names, categorical_features=[], target_name="y")
    pandas_sets = [SimplePandasDataset(x_train=frame[names], y_train=frame["y"], name=f"walked {side}", **roles)
                   for side, frame in enumerate(frames)]
    spark_sets = [SimpleSparkDataset(training_data=spark.createDataFrame(frame).repartition(3), name=f"walked {side}",
                                     **roles)
                  for side, frame in enumerate(frames)]
    on_pandas, on_spark = issue_frames.twin_snapshots(f"walked {frames_of.__name__}", pandas_sets, spark_sets)
    core, _, _ = issue_frames.scanned(spark, on_pandas, "scan_drift_metrics", **EVERY_P_VALUE)
    assert [row[0] for row in core] == sorted(names)
    # the candidate buckets' values sent on by the counting pass, or read
    # again for the walk: the same statistics to the last bit
    for sent in (True, False):
        monkeypatch.setattr(base_spark_dataset, "KS_VALUES_WITH_COUNTS", sent)
        found, said, jobs = issue_frames.scanned(spark, on_spark, "scan_drift_metrics", **EVERY_P_VALUE)
        assert found == core and not said and 1 <= jobs <= 8, sent
    for wrong in (1, None):
        monkeypatch.setattr(base_spark_dataset, "KS_VALUES_WITH_COUNTS", wrong)
        with pytest.raises(ValueError, match=f"KS_VALUES_WITH_COUNTS must be True or False, not {wrong}"):
            on_spark.scan_drift_metrics(**EVERY_P_VALUE)


def apart_frames(rows, seed=11):
    """Columns whose candidate buckets are few: walked as they are, or cut
    again into sub-buckets, whose ends and bounds finish most of them."""
    rng = np.random.default_rng(seed)
    frames = []
    for side in range(2):
        clusters = rng.integers(0, 40, rows) + rng.random(rows) * 1e-9  # many values within one sub-bucket
        frame = pd.DataFrame({
            "chance": rng.normal(size=rows),                              # equal in law: the statistic by chance
            "segment": rng.normal(size=rows) + np.where((rng.random(rows) < 0.2) & (side == 1), 0.5, 0.0),
            "clusters": clusters,
            "signed": np.where(rng.random(rows) < 0.2, -0.0 if side else 0.0, rng.standard_t(2, rows)),
            "y": rng.integers(0, 2, rows),
        })
        frames.append(frame)
    return frames


def test_few_candidate_buckets_walked_whole_or_cut_into_sub_buckets_give_scipys_statistic(core_store, spark,
                                                                                         monkeypatch):
    from scipy import stats

    frames = apart_frames(4000)
    names = ["chance", "segment", "clusters", "signed"]
    roles = dict(feature_names=names, continuous_features=names, categorical_features=[], target_name="y")
    pandas_sets = [SimplePandasDataset(x_train=frame[names], y_train=frame["y"], name=f"apart {side}", **roles)
                   for side, frame in enumerate(frames)]
    spark_sets = [SimpleSparkDataset(training_data=spark.createDataFrame(frame), name=f"apart {side}", **roles)
                  for side, frame in enumerate(frames)]
    on_pandas, on_spark = issue_frames.twin_snapshots("apart", pandas_sets, spark_sets)
    core, _, _ = issue_frames.scanned(spark, on_pandas, "scan_drift_metrics", **EVERY_P_VALUE)
    # every value sent on with the counts and walked where it lands, in the
    # counting pass's own query
    found, said, sent_jobs = issue_frames.scanned(spark, on_spark, "scan_drift_metrics", **EVERY_P_VALUE)
    assert found == core and not said and 1 <= sent_jobs <= 8
    # with no value sent on with the counts, the candidate buckets' few rows
    # read again and walked as they are, then (no row walked whole) cut into
    # sub-buckets first: one more grouped count, the same statistics to the
    # last bit
    monkeypatch.setattr(base_spark_dataset, "KS_VALUES_WITH_COUNTS", False)
    found, said, whole_jobs = issue_frames.scanned(spark, on_spark, "scan_drift_metrics", **EVERY_P_VALUE)
    assert found == core and not said and sent_jobs < whole_jobs <= 8
    monkeypatch.setattr(base_spark_dataset, "KS_WALKED_ROW_LIMIT", 0)
    found, said, cut_jobs = issue_frames.scanned(spark, on_spark, "scan_drift_metrics", **EVERY_P_VALUE)
    assert found == core and not said and whole_jobs < cut_jobs <= 10
    for name, _, p_value in found:
        assert p_value == pytest.approx(stats.ks_2samp(frames[0][name], frames[1][name]).pvalue, rel=1e-9)
    for wrong in (-1, True):
        monkeypatch.setattr(base_spark_dataset, "KS_WALKED_ROW_LIMIT", wrong)
        with pytest.raises(ValueError, match=f"KS_WALKED_ROW_LIMIT must be a whole number of at least 0, not {wrong}"):
            on_spark.scan_drift_metrics(**EVERY_P_VALUE)


def number_category_frames(rows, seed=17):
    """Categorical columns of numbers: few values, a few hundred with ties
    across the samples, and 0.0 in one sample where the other has -0.0."""
    rng = np.random.default_rng(seed)
    frames = []
    for side in range(2):
        frames.append(pd.DataFrame({
            "few": (rng.integers(0, 3, rows) + side * (rng.random(rows) < 0.1)).astype(float),
            "many": np.round(rng.normal(size=rows) * 60.0 + 5.0 * side) / 4.0,
            "signed": np.where(rng.random(rows) < 0.3, -0.0 if side else 0.0, rng.integers(-4, 5, rows) * 1.5),
            "y": (rng.random(rows) < 0.3 + 0.1 * side).astype(int),
        }))
    return frames


def test_number_categories_give_the_cores_statistic_from_their_values(core_store, spark):
    # a categorical column of numbers is counted by its values, which give
    # its statistic: no bucket is walked and no value is sent on, so the
    # drift scan of those columns and the target-drift scan of a 0/1 target
    # start the summaries' and the counts' jobs alone
    frames = number_category_frames(3000)
    names = ["few", "many", "signed"]
    roles = dict(feature_names=names, continuous_features=[], categorical_features=names, target_name="y")
    pandas_sets = [SimplePandasDataset(x_train=frame[names], y_train=frame["y"], name=f"categories {side}", **roles)
                   for side, frame in enumerate(frames)]
    spark_sets = [SimpleSparkDataset(training_data=spark.createDataFrame(frame).repartition(3),
                                     name=f"categories {side}", **roles)
                  for side, frame in enumerate(frames)]
    on_pandas, on_spark = issue_frames.twin_snapshots("number categories", pandas_sets, spark_sets)
    for scan in ("scan_drift_metrics", "scan_target_drift_metrics"):
        (_, core, _), _, _ = issue_frames.counted_run(spark, lambda: getattr(on_pandas, scan)(**EVERY_P_VALUE))
        (_, found, _), said, jobs = issue_frames.counted_run(spark, lambda: getattr(on_spark, scan)(**EVERY_P_VALUE))
        assert not said and 1 <= jobs <= 4, scan
        # the statistic to the last bit (the shares' measures, summed in
        # another order of the categories, to about it)
        ks = [frame[frame["measure"] == "kolmogorov_smirnov"].reset_index(drop=True) for frame in (found, core)]
        assert len(ks[1]) > 0, scan
        pd.testing.assert_frame_equal(*ks, check_exact=True)
        pd.testing.assert_frame_equal(found.reset_index(drop=True), core.reset_index(drop=True), rtol=1e-12)
