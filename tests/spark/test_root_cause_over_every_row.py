"""The accuracy and bias root-cause scans of a Spark snapshot search every
row in Spark: on a table larger than the driver's row bound, with a planted
segment where the model is mostly wrong, they find the segments the core
finds on the same rows (same rules, row counts and metric values, the row
counts those of the whole validation split), without a sample or its
warning, in a number of Spark jobs bounded by the depth of the trees, whatever
the number of trees."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.db.models import Scan, get_session
from zorq_quorvel.core.models import PrecalculatedModel
from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import BiasSparkDataset, base_spark_dataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

ROWS = 2400  # the validation split (half of them) is above the bound the tests set
BOUND = 300
SEARCHED = ["a", "b", "c"]
ROLES = dict(feature_names=["a", "b", "c", "u", "sex"], categorical_features=["c", "sex"],
             continuous_features=["a", "b", "u"], target_name="y", protected_name="sex")
PARAMS = dict(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)
DEPTH = 5  # the trees' depth


def table():
    """Features of few values each (a, b numbers, c text), a noise column u
    that keys the stored predictions, a protected column, and predictions
    mostly wrong where a >= 4 and c == "w"."""
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.integers(0, 6, ROWS).astype(float), "b": rng.integers(0, 10, ROWS),
                          "c": rng.choice(["u", "v", "w"], ROWS), "u": rng.normal(size=ROWS),
                          "sex": rng.choice(["m", "f"], ROWS), "y": rng.integers(0, 2, ROWS)})
    planted = (frame.a >= 4) & (frame.c == "w")
    right = np.where(planted, rng.random(ROWS) < 0.3, rng.random(ROWS) < 0.9)
    frame["p"] = np.where(right, frame.y, 1 - frame.y)
    return frame


def parts_of(frame):
    rows = frame.drop(columns=["p"])
    half = ROWS // 2
    return rows.iloc[:half // 2], rows.iloc[half:], rows.iloc[half // 2:half]


def spark_snapshot(spark, project, frame, name="spark"):
    return project.snapshots.create(
        name=name, dataset=BiasSparkDataset(*[spark.createDataFrame(part) for part in parts_of(frame)], name="rows",
                                            **ROLES),
        model=SparkPrecalculatedModel(spark.createDataFrame(frame.drop(columns=["y"])), "p"),
        bias_params=BiasParams(**PARAMS))


@pytest.fixture(scope="module")
def twins(core_store, spark):
    frame = table()
    project = Project("root causes over every row")
    core = BiasDatasetBuilder.from_split_dataframes(
        *parts_of(frame), target_feature="y", protected_feature="sex", cat_features=["c", "sex"],
        cont_features=["a", "b", "u"], dataset_name="rows").set_categorical_target().build()
    on_pandas = project.snapshots.create(name="pandas", dataset=core,
                                         model=PrecalculatedModel(frame.drop(columns=["y"]), "p"),
                                         bias_params=BiasParams(**PARAMS))
    return on_pandas, spark_snapshot(spark, project, frame)


def scanned(session, snapshot, scan, **arguments):
    arguments.setdefault("ignore_upper_threshold", False)
    """The scan's segments and issues as plain rows, its warnings and its Spark jobs."""
    tracker = session.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        segments, issues, _ = getattr(snapshot, scan)(rca_search_features=SEARCHED, **arguments)
    jobs = len(set(tracker.getJobIdsForGroup(None)) - before)
    segment_rows = segments[["name", "business_rule", "number_of_samples", "total_number_of_samples"]].values.tolist()
    issue_rows = issues[["name", "metric", "segment", "metric_value"]].values.tolist()
    said = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    return segment_rows, issue_rows, said, jobs


CASES = [
    ("scan_accuracy_metrics_rca", dict(thresholds={"accuracy": (0.8, 1.0)}), ["accuracy"]),
    ("scan_accuracy_metrics_rca", dict(thresholds={"true_pos_rate": (0.8, 1.0), "true_neg_rate": (0.8, 1.0)},
                                       metric_filter=["true_pos_rate", "true_neg_rate"]), ["true_pos_rate"]),
    ("scan_bias_metrics_rca", dict(metric_filter=["demographic_parity", "equal_opportunity", "equal_odds_tnr"],
                                   thresholds={"demographic_parity": (-0.05, 0.05), "equal_opportunity": (-0.05, 0.05),
                                               "equal_odds_tnr": (-0.05, 0.05)}), ["demographic_parity"]),
]


@pytest.mark.parametrize("scan, arguments, found_by", CASES)
def test_spark_segments_are_the_cores_over_every_row(twins, spark, monkeypatch, scan, arguments, found_by):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = twins
    core_segments, core_issues, _, _ = scanned(spark, on_pandas, scan, **arguments)
    segments, issues, said, jobs = scanned(spark, on_spark, scan, **arguments)
    assert segments == core_segments
    assert [row[:3] for row in issues] == [row[:3] for row in core_issues]
    assert [row[3] for row in issues] == pytest.approx([row[3] for row in core_issues], rel=1e-12)
    # every validation row is counted, none sampled
    assert segments[0][1:] == ["all", ROWS // 2, ROWS // 2]
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    # the binning and the predictions' lookup, then one grouped count per
    # level for all the trees together (a metric and a bound each), two jobs
    # under adaptive execution: not one per tree, nor per candidate segment
    assert jobs <= 10 + 2 * DEPTH
    # the planted segment: a >= 4 with c == "w"
    if scan == "scan_accuracy_metrics_rca" and found_by == ["accuracy"]:
        flagged = {row[2] for row in issues}
        rules = {row[0]: row[1] for row in segments}
        assert any("`a` > 3.0" in rules[name] or "`a` > 4.0" in rules[name] for name in flagged)


def test_a_sample_only_when_asked_said_in_help_and_stored(twins, spark):
    on_spark = twins[1]
    for scan in ("scan_accuracy_metrics_rca", "scan_bias_metrics_rca"):
        assert "sample_rows" in getattr(on_spark, scan).__doc__
    arguments = dict(thresholds={"accuracy": (0.8, 1.0)}, metric_filter=["accuracy"])
    sampled, _, _, _ = scanned(spark, on_spark, "scan_accuracy_metrics_rca", sample_rows=400, **arguments)
    assert 250 < sampled[0][2] < 550 and sampled[0][2] != ROWS // 2
    session = get_session()
    session.expire_all()
    configs = [scan.config.config["scan_accuracy_metrics_rca"]
               for scan in session.query(Scan).filter_by(snapshot_id=on_spark.id).all()
               if "scan_accuracy_metrics_rca" in scan.config.config]
    assert 400 in {config.get("sample_rows") for config in configs}
    for scan in ("scan_accuracy_metrics_rca", "scan_bias_metrics_rca"):
        with pytest.raises(ValueError, match="^sample_rows must be a positive whole number of rows"):
            getattr(on_spark, scan)(sample_rows=0)
    # the core reads every row: a sample asked of it is said to be unused
    _, _, said, _ = scanned(spark, twins[0], "scan_accuracy_metrics_rca", sample_rows=400, **arguments)
    assert [text for text in said if "sample_rows was not used" in text]


def wide_table(spark, rows=3000):
    """20 columns: 12 numbers of many values, 6 texts of 3 to 200 values, a
    0/1 target and predictions wrong on a fifth of the rows."""
    import pyspark.sql.functions as F

    numbered = spark.range(rows)  # the session runs before the columns are made
    row = F.col("id")
    columns = [((row * (7919 + 104729 * index)) % 1000003 / (10.0 ** (index % 4))).alias(f"n{index}")
               for index in range(12)]
    columns += [F.concat(F.lit(f"t{index}_"), ((row * (31 + index)) % codes).cast("string")).alias(f"t{index}")
                for index, codes in enumerate((3, 7, 12, 30, 80, 200))]
    target = ((row * 3 + 1) % 7 < 3).cast("int")
    columns += [target.alias("y"), F.when((row % 25) < 5, 1 - target).otherwise(target).alias("p"), row]
    return numbered.select(*columns)


def test_the_level_counts_of_a_wide_table_compile(core_store, spark, monkeypatch):
    """Each level's count of a table of 20 features (texts of up to 200
    values among them) stays within the bounds of Spark's generated code:
    with Spark's fallback to interpreted execution turned off, a count whose
    generated code failed to compile would fail the scan."""
    from zorq_quorvel.spark.datasets import SimpleSparkDataset

    frame = wide_table(spark)
    names = [f"n{index}" for index in range(12)] + [f"t{index}" for index in range(6)]
    rows = frame.drop("p")
    parts = [rows.where(condition) for condition in ("id % 5 < 3", "id % 5 = 3", "id % 5 = 4")]
    dataset = SimpleSparkDataset(*parts, name="wide", feature_names=names + ["id"], categorical_features=names[12:],
                                 continuous_features=names[:12], id_features=["id"], target_name="y")
    snapshot = Project("wide table").snapshots.create(
        name="wide", dataset=dataset, model=SparkPrecalculatedModel(frame.drop("y"), "p"))
    previous = spark.conf.get("spark.sql.codegen.fallback", "true")
    spark.conf.set("spark.sql.codegen.fallback", "false")
    try:
        segments, _, _ = snapshot.scan_accuracy_metrics_rca(metric_filter=["accuracy"], find_most_granular=True,
                                                             minimum_segment_size=30)
    finally:
        spark.conf.set("spark.sql.codegen.fallback", previous)
    assert len(segments) > 7  # the tree grew past its first levels


def test_the_default_bias_search_keeps_the_rows_in_spark(twins, spark, monkeypatch):
    """At the default metrics the nearest-neighbour metrics are left out for
    the text feature c, decided from the Spark schema and one aggregation:
    the four rates are searched in Spark, with the core's segments, and no
    row of the dataset is brought to the driver (the dataset keeps no rows
    there)."""
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, _ = twins
    on_spark = spark_snapshot(spark, Project("default bias search"), table(), name="defaults")
    core_segments, core_issues, _, _ = scanned(spark, on_pandas, "scan_bias_metrics_rca")
    segments, issues, said, _ = scanned(spark, on_spark, "scan_bias_metrics_rca")
    assert segments == core_segments
    assert [row[:3] for row in issues] == [row[:3] for row in core_issues]
    assert [row[3] for row in issues] == pytest.approx([row[3] for row in core_issues], rel=1e-12)
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    assert "_driver_rows_memo" not in vars(on_spark.dataset)
