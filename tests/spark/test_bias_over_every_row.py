"""The bias-metric scan and the bias scan pipeline read every validation row
of a Spark snapshot: the rates come from one grouped count in Spark, the
metrics that read rows from every row brought over (or the sample asked
for). On a table larger than the driver's row bound, with a gap between the
groups planted in the whole table, they give the core's issues on the same
rows, without a sample or its warning, in a number of Spark jobs that does
not grow with the features."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.db.models import Scan, get_session
from zorq_quorvel.core.models import PrecalculatedModel
from zorq_quorvel.core.pipelines import BiasMetricsScanPipeline
from zorq_quorvel.core.projects import Project
from zorq_quorvel.spark.datasets import BiasSparkDataset, base_spark_dataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

from .issue_frames import scan_rows

ROWS = 2400  # the validation split (half of them) is above the bound the tests set
BOUND = 300
PARAMS = dict(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)
RATES = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]


def table(extra):
    """Numbers a, b (and `extra` noise columns), a text column c, a
    protected column and stored predictions keyed by u: the women are
    predicted positive about 20 points less often than the men, a gap each
    rate shows over every row."""
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.integers(0, 10, ROWS),
                          "c": rng.choice(["u", "v", "w"], ROWS), "u": rng.normal(size=ROWS),
                          "sex": rng.choice(["m", "f"], ROWS), "y": rng.integers(0, 2, ROWS)})
    for k in range(extra):
        frame[f"n{k}"] = rng.normal(size=ROWS)
    flip = rng.random(ROWS) < np.where(frame.sex == "f", 0.45, 0.05)
    right = rng.random(ROWS) < 0.85
    predicted = np.where(right, frame.y, 1 - frame.y)
    frame["p"] = np.where(flip, 0, predicted)
    return frame


def twins(spark, extra=0, text=True):
    frame = table(extra)
    if not text:
        frame = frame.drop(columns=["c"])
    numbers = ["a", "b", "u"] + [f"n{k}" for k in range(extra)]
    categories = (["c"] if text else []) + ["sex"]
    rows = frame.drop(columns=["p"])
    half = ROWS // 2
    parts = rows.iloc[:half // 2], rows.iloc[half:], rows.iloc[half // 2:half]
    predictions = frame.drop(columns=["y"])
    project = Project(f"bias over every row {extra} {text}")
    core = BiasDatasetBuilder.from_split_dataframes(
        *parts, target_feature="y", protected_feature="sex", cat_features=categories, cont_features=numbers,
        dataset_name="rows").set_categorical_target().build()
    on_pandas = project.snapshots.create(name="pandas", dataset=core, model=PrecalculatedModel(predictions, "p"),
                                         bias_params=BiasParams(**PARAMS))
    on_spark = project.snapshots.create(
        name="spark",
        dataset=BiasSparkDataset(*[spark.createDataFrame(part) for part in parts], name="rows",
                                 feature_names=numbers + categories, categorical_features=categories,
                                 continuous_features=numbers, target_name="y", protected_name="sex"),
        model=SparkPrecalculatedModel(spark.createDataFrame(predictions), "p"), bias_params=BiasParams(**PARAMS))
    return on_pandas, on_spark


@pytest.fixture(scope="module")
def snapshots(core_store, spark):
    return twins(spark)


def scanned(session, snapshot, **arguments):
    """The scan's issues as (metric, value) rows, its warnings and its Spark jobs."""
    return scan_rows(session, snapshot.scan_bias_metrics, ["metric", "metric_value"], **arguments)


def same(found, core):
    assert [row[0] for row in found] == [row[0] for row in core]
    assert [row[1] for row in found] == pytest.approx([row[1] for row in core], rel=1e-12)


@pytest.mark.parametrize("arguments", [
    {},  # the text column leaves the nearest-neighbour metrics out, said on both roads
    {"metric_filter": RATES, "thresholds": {name: (0.0, 0.02) for name in RATES}},
])
def test_spark_issues_are_the_cores_over_every_row(snapshots, spark, monkeypatch, caplog, arguments):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = snapshots
    with caplog.at_level("WARNING"):
        core, _, _ = scanned(spark, on_pandas, **arguments)
        found, said, jobs = scanned(spark, on_spark, **arguments)
    same(found, core)
    # the planted gap: the share predicted positive and the true positive rate
    assert {"demographic_parity", "equal_opportunity"} <= {row[0] for row in core}
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    left_out = [r.getMessage() for r in caplog.records if "nearest-neighbour fairness metrics are left out" in r.getMessage()]
    assert len(left_out) == (2 if not arguments else 0) and len(set(left_out)) <= 1
    # the protected column's values, the predictions' lookup and one grouped
    # count (at the defaults one aggregation more, the check of the features'
    # missing values), two jobs each at most under adaptive execution: not
    # one per group or feature
    assert jobs <= 10


def test_spark_jobs_do_not_grow_with_the_features(core_store, spark):
    counted = []
    for extra in (0, 12):
        on_pandas, on_spark = twins(spark, extra)
        core, _, _ = scanned(spark, on_pandas)
        found, _, jobs = scanned(spark, on_spark)
        same(found, core)
        counted.append(jobs)
    # 12 features more, no job more (adaptive execution may split one
    # aggregation into two jobs)
    assert counted[1] <= counted[0] + 1


def test_a_row_metric_reads_every_row_or_the_sample_asked_for(core_store, spark, monkeypatch):
    # numbers only: individual_fairness measures the distances between the
    # rows, every one brought over from Spark, none sampled
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = twins(spark, text=False)
    arguments = {"metric_filter": ["individual_fairness", "demographic_parity"],
                 "thresholds": {"individual_fairness": (0.0, 0.0), "demographic_parity": (0.0, 0.02)}}
    core, _, _ = scanned(spark, on_pandas, **arguments)
    found, said, _ = scanned(spark, on_spark, **arguments)
    assert [row[0] for row in core] == ["demographic_parity", "individual_fairness"]
    same(found, core)
    assert not [text for text in said if "sample" in text]
    # a sample only when asked: fewer rows give another neighbourhood
    sampled, _, _ = scanned(spark, on_spark, sample_rows=400, **arguments)
    assert dict(sampled)["individual_fairness"] != dict(found)["individual_fairness"]


@pytest.mark.parametrize("sample_rows", [0, -5, 2.5, True, "300"])
def test_sample_rows_is_refused_in_our_words_on_both_roads(snapshots, sample_rows):
    for snapshot in snapshots:
        with pytest.raises(ValueError, match="^sample_rows must be a positive whole number of rows or None"):
            snapshot.scan_bias_metrics(sample_rows=sample_rows)


def test_the_sample_is_said_in_help_and_stored(snapshots, spark):
    on_spark = snapshots[1]
    assert "sample_rows" in on_spark.scan_bias_metrics.__doc__
    assert "every validation row" in on_spark.scan_bias_metrics.__doc__
    scanned(spark, on_spark, sample_rows=500, metric_filter=RATES)
    session = get_session()
    session.expire_all()
    configs = [scan.config.config["scan_bias_metrics"] for scan in session.query(Scan).filter_by(snapshot_id=on_spark.id).all()
               if "scan_bias_metrics" in scan.config.config]
    assert 500 in {config.get("sample_rows") for config in configs}


def test_the_pipeline_gives_the_cores_metrics_over_every_row(snapshots, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    metrics = []
    for snapshot in snapshots:
        pipeline = BiasMetricsScanPipeline(dataset=snapshot.dataset, model=snapshot.model, bias_params=BiasParams(**PARAMS),
                                           metric_filter=RATES)
        pipeline.run()
        metrics.append(pipeline.store.metrics)
    assert metrics[0].keys() == metrics[1].keys() == set(RATES)
    assert [metrics[1][name] for name in RATES] == pytest.approx([metrics[0][name] for name in RATES], rel=1e-12)
    assert metrics[0]["demographic_parity"] > 0.05


def test_a_group_the_protected_column_lacks_is_refused_as_on_pandas(snapshots, core_store):
    # the pandas road refuses it when the snapshot is made; the Spark
    # dataset's values are asked when the scan runs, in the same words
    on_pandas, on_spark = snapshots
    wrong = BiasParams(**{**PARAMS, "privileged": "x"})
    with pytest.raises(ValueError, match=r"^Snapshot: bias_params\.privileged 'x' is not a value of the protected ") as core:
        Project("wrong group pandas").snapshots.create(name="p", dataset=on_pandas.dataset, model=on_pandas.model,
                                                       bias_params=wrong)
    spark_snapshot = Project("wrong group spark").snapshots.create(name="s", dataset=on_spark.dataset,
                                                                   model=on_spark.model, bias_params=wrong)
    with pytest.raises(ValueError, match=r"^scan_bias_metrics\(\): bias_params\.privileged 'x' is not a value of the "
                                         r"protected column 'sex' \(its values: '[fm]', '[fm]'\)") as found:
        spark_snapshot.scan_bias_metrics()
    assert str(found.value).split(": ", 1)[1] == str(core.value).split(": ", 1)[1]


@pytest.mark.parametrize("predicted, message", [
    (lambda p: np.where(p == 1, "yes", "no"), r"share no label with the target 'y'"),
    (lambda p: p * 0.5 + 0.25, r"are not class labels \(they hold values such as "),
])
def test_predictions_that_are_no_labels_of_the_target_are_refused_on_both_roads(core_store, spark, predicted, message):
    frame = table(0)
    frame["p"] = predicted(frame["p"].to_numpy())
    predictions = frame.drop(columns=["y"])
    on_pandas, on_spark = twins(spark)
    refused = []
    for snapshot, model in ((on_pandas, PrecalculatedModel(predictions, "p")),
                            (on_spark, SparkPrecalculatedModel(spark.createDataFrame(predictions), "p"))):
        made = Project(f"wrong predictions {snapshot.name}").snapshots.create(
            name=snapshot.name, dataset=snapshot.dataset, model=model, bias_params=BiasParams(**PARAMS))
        with pytest.raises(ValueError, match=r"^The predictions of the model .*" + message) as caught:
            made.scan_bias_metrics(metric_filter=RATES)
        refused.append(str(caught.value))
    # the same words but the model's name (the values listed are each road's first ones)
    said = [re.sub(r"model '[^']*'", "model", text).split(" (they hold")[0].split(": they hold")[0] for text in refused]
    assert said[0] == said[1]
