"""The pipelines given Spark datasets read every row: the exploratory tree of
target distributions counts the target's classes per tree level in Spark and
finds the segments the core finds on the same rows; the pipelines that need
rows in the driver (the bias investigation's model, the drift, concept-drift
and metric root-cause trees over rows) bring every row over, above the
driver's row bound, and a sample only when sample_rows asks for one."""
import warnings

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import DataFrame as SparkDataFrame

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.measures import kl_divergence, psi
from zorq_quorvel.core.models import PrecalculatedModel
from zorq_quorvel.core.pipelines.eda_pipeline import calculate_hellinger_distance
from zorq_quorvel.spark.datasets import BiasSparkDataset, SimpleSparkDataset, base_spark_dataset
from zorq_quorvel.spark.models import SparkPrecalculatedModel

from .issue_frames import comparable

ROWS = 800  # above the bound the tests set
BOUND = 150
FEATURES = ["a", "b", "c"]


def eda_table():
    """A text target more often "yes" where a >= 4 and c == "w", and where
    b > 2; features of few values (a whole numbers, b halves, c text)."""
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.integers(0, 6, ROWS), "b": rng.choice([0.5, 1.5, 2.5, 3.5], ROWS),
                          "c": rng.choice(["u", "v", "w", "x"], ROWS)})
    share = np.where((frame.a >= 4) & (frame.c == "w"), 0.85, np.where(frame.b > 2, 0.45, 0.25))
    frame["y"] = np.where(rng.random(ROWS) < share, "yes", "no")
    return frame


@pytest.fixture(scope="module")
def eda_twins(spark):
    frame, half = eda_table(), ROWS // 2
    kinds = dict(feature_names=FEATURES, categorical_features=["c"], continuous_features=["a", "b"], target_name="y",
                 name="eda")
    on_pandas = SimplePandasDataset(x_train=frame[FEATURES].iloc[:half], y_train=frame["y"].iloc[:half],
                                    x_valid=frame[FEATURES].iloc[half:], y_valid=frame["y"].iloc[half:],
                                    target_categorical=True, **kinds)
    on_spark = SimpleSparkDataset(training_data=spark.createDataFrame(frame.iloc[:half]),
                                  validation_data=spark.createDataFrame(frame.iloc[half:]), **kinds)
    return on_pandas, on_spark


def run(session, make, **arguments):
    """The pipeline made and run, its UserWarnings and its Spark jobs."""
    tracker = session.sparkContext.statusTracker()
    before = set(tracker.getJobIdsForGroup(None))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pipeline = make(**arguments)
        pipeline.run()
    jobs = len(set(tracker.getJobIdsForGroup(None)) - before)
    return pipeline, [str(w.message) for w in caught if issubclass(w.category, UserWarning)], jobs


def eda(dataset, **arguments):
    return pipelines.BiasEDAPipeline(dataset=dataset, min_samples=80, **arguments)


def test_eda_segments_on_spark_are_the_cores_over_every_row(eda_twins, spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    on_pandas, on_spark = eda_twins
    core = run(spark, eda, dataset=on_pandas)[0].get_EDA_summary()
    pipeline, said, jobs = run(spark, eda, dataset=on_spark)
    found = pipeline.get_EDA_summary()
    assert len(core) >= 4 and core["sample_size"].max() > 2 * BOUND
    # the same segments of the same sizes (of every row) at the same distances
    assert found[["segment", "sample_size"]].values.tolist() == core[["segment", "sample_size"]].values.tolist()
    assert found["distance"].tolist() == pytest.approx(core["distance"].tolist(), rel=1e-12)
    # the p-values: 1000 other draws of the same null distribution
    assert found["pvalue"].tolist() == pytest.approx(core["pvalue"].tolist(), abs=0.05)
    assert found["segment_mask"].isna().all()
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    # the binning, then one grouped count (and a move of the rows to the
    # children) per tree level, not one query per candidate segment
    assert jobs <= 40, jobs  # the core's tree sizes hundreds of candidate segments


def test_eda_with_a_distance_of_raw_values_reads_every_row(eda_twins, spark, monkeypatch):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)

    def distance(first, second):  # a distance of the rows' values: no class counts stand for it
        return calculate_hellinger_distance(first, second), 0.0 if len(second) < len(first) else 1.0

    on_pandas, on_spark = eda_twins
    core = run(spark, eda, dataset=on_pandas, distance_metric=distance)[0].get_EDA_summary()
    pipeline, said, _ = run(spark, eda, dataset=on_spark, distance_metric=distance)
    found = pipeline.get_EDA_summary()
    pd.testing.assert_frame_equal(found.drop(columns=["segment_mask"]), core.drop(columns=["segment_mask"]))
    assert len(pipeline.store.dataset.target) == ROWS
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]


def test_eda_samples_only_when_asked(eda_twins, spark):
    on_pandas, on_spark = eda_twins
    assert "sample_rows" in pipelines.BiasEDAPipeline.__doc__
    pipeline, said, _ = run(spark, eda, dataset=on_spark, sample_rows=300)
    assert pipeline.sample_rows == 300
    assert 0 < pipeline.get_EDA_summary()["sample_size"].max() < 450
    assert not said
    # the same sample each time
    again = run(spark, eda, dataset=on_spark, sample_rows=300)[0].get_EDA_summary()
    assert again["sample_size"].tolist() == pipeline.get_EDA_summary()["sample_size"].tolist()
    # rows already in the driver are all read, and the unused sample said
    said = run(spark, pipelines.BiasEDAPipeline, dataset=on_pandas, min_samples=ROWS, sample_rows=300)[1]
    assert [text for text in said if text.startswith("sample_rows was not used")]


# The pipelines that read rows in the driver, on a bias dataset and a Spark
# model of stored predictions.

BIAS_ROLES = dict(feature_names=["a", "c", "key", "sex"], categorical_features=["c", "sex"],
                  continuous_features=["a", "key"], target_name="y", protected_name="sex")
PARAMS = dict(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)
SPLITS = (slice(0, 400), slice(400, 600), slice(600, ROWS))


def bias_table():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.integers(0, 6, ROWS).astype(float), "c": rng.choice(["u", "v", "w"], ROWS),
                          "key": np.arange(ROWS), "sex": rng.choice(["m", "f"], ROWS),
                          "y": rng.integers(0, 2, ROWS)})
    right = np.where((frame.a >= 4) & (frame.c == "w"), rng.random(ROWS) < 0.3, rng.random(ROWS) < 0.9)
    frame["p"] = np.where(right, frame.y, 1 - frame.y)
    return frame


class Side:
    def __init__(self, base, comparison, model):
        self.base, self.comparison, self.model = base, comparison, model


@pytest.fixture(scope="module")
def bias_twins(spark):
    frame = bias_table()
    rows, predictions = frame.drop(columns=["p"]), frame.drop(columns=["y"])
    # the comparison: a moved where c == "v", the target flipped where c == "w" and a >= 3
    shifted = rows.assign(a=np.where(rows.c == "v", (rows.a + 2) % 6, rows.a),
                          y=np.where((rows.c == "w") & (rows.a >= 3), 1 - rows.y, rows.y))

    def core(data, name):
        return BiasDatasetBuilder.from_split_dataframes(
            *[data.iloc[part] for part in SPLITS], target_feature="y", protected_feature="sex",
            cat_features=["c", "sex"], cont_features=["a", "key"], dataset_name=name).set_categorical_target().build()

    def on_spark(data, name):
        return BiasSparkDataset(*[spark.createDataFrame(data.iloc[part]) for part in SPLITS], name=name, **BIAS_ROLES)

    return (Side(core(rows, "base"), core(shifted, "shifted"), PrecalculatedModel(predictions, "p")),
            Side(on_spark(rows, "base"), on_spark(shifted, "shifted"),
                 SparkPrecalculatedModel(spark.createDataFrame(predictions), "p")))


def rows_read(dataset):
    """The rows of each split a step read: of the frames brought here, or of
    the Spark frames a search over the rows where they are reads."""
    splits = [dataset.target_training, dataset.target_validation, dataset.target_testing]
    return [split.count() if isinstance(split, SparkDataFrame) else len(split) for split in splits]


# name -> (the pipeline over one side, the rows of each split it read)
ROW_PIPELINES = {
    "DataPipeline": (lambda side, **extra: pipelines.DataPipeline(
        dataset=side.base, bias_params=BiasParams(**PARAMS), model=side.model, **extra),
        lambda pipeline: rows_read(pipeline.store.dataset)),
    "IdentifyFeatureDriftIssuesRCA": (lambda side, **extra: pipelines.IdentifyFeatureDriftIssuesRCA(
        base_dataset=side.base, comparison_dataset=side.comparison, drift_measures=[psi], features=["a", "c"],
        threshold_lookup={"psi": (0.0, 0.1)}, ignore_upper_threshold=False, **extra), lambda pipeline: rows_read(pipeline.steps[0].comparison_dataset)),
    "IdentifyTargetDriftIssuesRCA": (lambda side, **extra: pipelines.IdentifyTargetDriftIssuesRCA(
        base_dataset=side.base, comparison_dataset=side.comparison, drift_measures=[psi],
        threshold_lookup={"psi": (0.0, 0.1)}, ignore_upper_threshold=False, **extra), lambda pipeline: rows_read(pipeline.steps[0].base_dataset)),
    "IdentifyConceptDriftIssuesRCA": (lambda side, **extra: pipelines.IdentifyConceptDriftIssuesRCA(
        base_dataset=side.base, comparison_dataset=side.comparison, drift_measures=[kl_divergence],
        features=["a", "c"], threshold_lookup={"kl_divergence": (0.0, 0.05)}, ignore_upper_threshold=False, **extra),
        lambda pipeline: rows_read(pipeline.steps[0].comparison_dataset)),
    # with encoders the metric trees search the rows in the driver
    "IdentifyAccuracyMetricIssuesRCA": (lambda side, **extra: pipelines.IdentifyAccuracyMetricIssuesRCA(
        dataset=side.base, model=side.model, bias_params=BiasParams(**PARAMS), metric_filter=["accuracy"],
        threshold_lower=0.85, encoders={}, **extra), lambda pipeline: rows_read(pipeline.dataset)),
}


def results(pipeline):
    """The segments (rule, rows, the whole split's rows, measures), the issues
    and the aggregates (the segments tested), as plain rows."""
    if isinstance(pipeline, pipelines.DataPipeline):
        return [pd.DataFrame(pipeline.store.computed_metrics, index=[0])]
    segments = pd.DataFrame([(s.raw_business_rule, s.number_of_samples, s.total_number_of_samples, sorted(s.tags))
                             for s in pipeline.get_segments()], columns=["rule", "rows", "total", "tags"])
    aggregates = pd.DataFrame([(a.name, a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()])
    return [segments, comparable(pd.DataFrame(pipeline.get_issues_output())), aggregates]


@pytest.mark.parametrize("name", sorted(ROW_PIPELINES))
def test_pipelines_on_rows_read_every_row_above_the_bound(bias_twins, spark, monkeypatch, name):
    monkeypatch.setattr(base_spark_dataset, "DRIVER_ROW_LIMIT", BOUND)
    make, read = ROW_PIPELINES[name]
    core, on_spark = bias_twins
    pipeline, said, _ = run(spark, make, side=on_spark)
    assert read(pipeline) == [400, 200, 200]
    assert not [text for text in said if "sample" in text or "DRIVER_ROW_LIMIT" in text]
    if name != "DataPipeline":  # a forest fitted anew: its metrics are its own
        found, expected = results(pipeline), results(run(spark, make, side=core)[0])
        assert len(expected[0]) > 10 and expected[0]["total"].max() >= 200  # segments of every row
        for spark_frame, core_frame in zip(found, expected):
            pd.testing.assert_frame_equal(spark_frame, core_frame)
    # a sample only when asked, stated in help()
    assert "sample_rows" in getattr(pipelines, name).__doc__
    sampled = run(spark, make, side=on_spark, sample_rows=60)[0]
    assert sampled.sample_rows == 60
    assert read(sampled) == [30, 15, 15]  # each split its share of the 60


@pytest.mark.parametrize("wrong", [0, -3, 2.5, True, "100"])
def test_sample_rows_is_refused_in_our_words(bias_twins, eda_twins, wrong):
    on_spark = bias_twins[1]
    makes = [make for make, _ in ROW_PIPELINES.values()]
    for make in makes:
        with pytest.raises(ValueError, match="^sample_rows must be a positive whole number of rows or None"):
            make(on_spark, sample_rows=wrong)
    with pytest.raises(ValueError, match="^sample_rows must be a positive whole number of rows or None"):
        eda(eda_twins[1], sample_rows=wrong)
