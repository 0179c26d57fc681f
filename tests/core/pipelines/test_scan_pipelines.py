"""The drift and metric scan pipelines and their threshold test steps:
planted drift, concept drift, poor accuracy, bias and embeddings shift are
reported under the defaults, identical data report nothing, and the test
steps' intervals, sides, counts and store entries."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.dummy import DummyClassifier

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from zorq_quorvel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from zorq_quorvel.core.models import DefaultLogisticRegression, Model
from zorq_quorvel.core.pipelines.embeddings_pipelines import EmbeddingsDriftScanPipeline
from zorq_quorvel.core.pipelines.identify_concept_drift_pipeline import TestConceptDriftMeasureIssue
from zorq_quorvel.core.pipelines.identify_drift_pipeline import TestDriftMeasureIssue, TestTargetDriftMeasureIssue
from zorq_quorvel.core.pipelines.identify_metric_issues_pipeline import TestMetricIssue
from zorq_quorvel.core.pipelines.pipeline import Pipeline, PipelineState


def frame(rows=600, seed=0, shift=0.0, flip=False):
    rng = np.random.RandomState(seed)
    data = pd.DataFrame({"a": rng.normal(size=rows) + shift, "b": rng.normal(size=rows)})
    data["y"] = ((data["a"] - shift > 0) != flip).astype(int)
    return data


def dataset(data):
    return SimpleDatasetBuilder.dataset(features=data, label="y")


def found(pipeline):
    return sorted((issue.name, issue.feature, getattr(issue.measure or issue.metric, "__name__", None))
                  for issue in pipeline.issues)


def global_segment(pipeline):
    (segment,) = [segment for segment in pipeline.segments if segment.name == "all"]
    return segment


# ------------------------------------------------------------ planted problems and identical data

def test_feature_drift_reports_a_shifted_feature_and_nothing_for_identical_data():
    base = dataset(frame())
    drifted = pipelines.IdentifyFeatureDriftPipeline(datasets=(base, dataset(frame(seed=1, shift=3.0))))
    drifted.run()
    assert drifted.state == PipelineState.COMPLETE
    assert {feature for _, feature, _ in found(drifted)} == {"a"}
    assert {measure for _, _, measure in found(drifted)} == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    assert ("feature_drift_below_threshold", "a", "kolmogorov_smirnov") in found(drifted)
    assert global_segment(drifted).is_global and global_segment(drifted).number_of_samples == 600

    same = pipelines.IdentifyFeatureDriftPipeline(datasets=(base, dataset(frame())))
    same.run()
    assert same.issues == []
    assert sum(aggregate.total_issues_tested for aggregate in same.aggregate_issues) == 6


def test_target_drift_reports_a_changed_target():
    base = dataset(frame())
    changed = frame(seed=1)
    changed["y"] = 1
    target = pipelines.IdentifyTargetDriftPipeline(datasets=(base, dataset(changed)))
    target.run()
    assert {(name, feature) for name, feature, _ in found(target)} >= {("target_drift_above_threshold", None)}
    same = pipelines.IdentifyTargetDriftPipeline(datasets=(base, dataset(frame())))
    same.run()
    assert same.issues == []


def test_concept_drift_reports_a_flipped_relation_and_nothing_for_identical_data():
    base = dataset(frame())
    flipped = pipelines.IdentifyConceptDriftPipeline(datasets=(base, dataset(frame(seed=1, flip=True))))
    flipped.run()
    assert {feature for _, feature, _ in found(flipped)} >= {"a"}
    assert {name for name, _, _ in found(flipped)} == {"concept_drift_above_threshold"}
    assert global_segment(flipped).is_global
    same = pipelines.IdentifyConceptDriftPipeline(datasets=(base, dataset(frame())))
    same.run()
    assert same.issues == []


@pytest.mark.parametrize("seed", [0, 1])
def test_concept_drift_of_two_halves_of_a_real_table_flags_few_features_and_a_flipped_relation(seed):
    from sklearn.datasets import load_breast_cancer

    table = load_breast_cancer(as_frame=True).frame.sample(frac=1, random_state=seed).reset_index(drop=True)
    base, comparison = table.iloc[:284].reset_index(drop=True), table.iloc[284:568].reset_index(drop=True)
    build = lambda part: SimpleDatasetBuilder.dataset(features=part, label="target")  # noqa: E731
    halves = pipelines.IdentifyConceptDriftPipeline(datasets=(build(base), build(comparison)))
    halves.run()
    assert len({issue.feature for issue in halves.issues}) <= 3
    upper = comparison["mean radius"] > comparison["mean radius"].median()
    comparison.loc[upper, "target"] = 1 - comparison.loc[upper, "target"]
    flipped = pipelines.IdentifyConceptDriftPipeline(datasets=(build(base), build(comparison)))
    flipped.run()
    assert "mean radius" in {issue.feature for issue in flipped.issues}
    assert all(np.isfinite(issue.measure_value) for issue in flipped.issues)


def test_accuracy_pipeline_fits_the_model_and_reports_poor_accuracy_only():
    good = pipelines.AccuracyMetricsScanPipeline(dataset(frame()), DefaultLogisticRegression())
    good.run()
    assert good.issues == [] and set(good.store.metrics) == {"accuracy", "true_pos_rate", "true_neg_rate"}
    assert good.get_issues_summary().empty

    always_one = Model(model_architecture=DummyClassifier(strategy="constant", constant=1))
    outcomes = BiasParams(protected="a", privileged=None, unprivileged=None, positive_outcome_label=1,
                          negative_outcome_label=0)
    poor = pipelines.AccuracyMetricsScanPipeline(dataset(frame()), always_one, bias_params=outcomes)
    poor.run()
    assert found(poor) == [("true_neg_rate_below_threshold", None, "true_neg_rate")]
    assert list(poor.get_issues_summary()["issue"]) == ["true_neg_rate_below_threshold"]
    assert always_one.model_fitted is not None


def bias_dataset(data):
    data = data.copy()
    data["sex"] = np.where(np.arange(len(data)) % 2, "m", "f")
    return BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="sex").build(), \
        BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1,
                   negative_outcome_label=0)


def test_bias_pipeline_reports_a_model_that_favours_a_group():
    data = frame()
    fair_data, params = bias_dataset(data)
    fair = pipelines.BiasMetricsScanPipeline(fair_data, DefaultLogisticRegression(), bias_params=params,
                                             metric_filter=["demographic_parity", "equal_opportunity"])
    fair.run()
    assert fair.issues == []

    # the target follows the group, and so does a model that sees a proxy of it
    unfair = data.assign(y=(np.arange(len(data)) % 2).astype(int), proxy=(np.arange(len(data)) % 2) * 1.0)
    unfair_data, params = bias_dataset(unfair)
    biased = pipelines.BiasMetricsScanPipeline(unfair_data, DefaultLogisticRegression(), bias_params=params,
                                               metric_filter=["demographic_parity"])
    biased.run()
    assert found(biased) == [("demographic_parity_above_threshold", None, "demographic_parity")]


def embeddings(shift=0.0, seed=0):
    rng = np.random.RandomState(seed)
    values = pd.DataFrame(rng.normal(size=(300, 4)) + shift, columns=[f"e{i}" for i in range(4)])
    values.insert(0, "item_id", np.arange(300))
    return PandasEmbeddingsDataset(values)


def test_embeddings_pipeline_reports_shifted_embeddings_and_nothing_for_identical_ones():
    shifted = EmbeddingsDriftScanPipeline(dataset=embeddings(), comparison_dataset=embeddings(shift=1.5, seed=1))
    shifted.run()
    assert found(shifted) == [("encoding_drift_above_threshold", None, "encoding_drift"),
                              ("hypercube_iou_below_threshold", None, "hypercube_iou")]
    same = EmbeddingsDriftScanPipeline(dataset=embeddings(), comparison_dataset=embeddings())
    same.run()
    assert same.issues == [] and same.store.tags == ["Scan encodings drift pipeline."]
    # a caller's interval applies to every metric, with the flags as given
    given = EmbeddingsDriftScanPipeline(dataset=embeddings(), comparison_dataset=embeddings(),
                                        threshold_interval=(2.0, 3.0))
    given.run()
    assert {name for name, _, _ in found(given)} == {"encoding_drift_below_threshold", "hypercube_iou_below_threshold"}


def test_embeddings_snapshot_drift_scan_runs_end_to_end():
    from zorq_quorvel.core.projects import Project
    from zorq_quorvel.core.snapshots import EmbeddingsSnapshotManager

    snapshot = EmbeddingsSnapshotManager(Project("embeddings")).create(
        name="e", dataset=embeddings(), comparison_dataset=embeddings(shift=1.5, seed=1))
    segments, issues, aggregates = snapshot.scan_drift_metrics()
    assert list(segments["name"]) == ["all"]
    assert sorted(issues["name"]) == ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]
    assert set(aggregates["name"]) == {"encoding_drift_above_threshold", "hypercube_iou_below_threshold"}
    snapshot.comparison_dataset = embeddings()
    assert snapshot.scan_drift_metrics()[1].empty


# ------------------------------------------------------------ constructors

@pytest.mark.parametrize("build, prefix", [
    (lambda: pipelines.IdentifyFeatureDriftPipeline(datasets=(1, 2), features=[]), "IdentifyFeatureDriftPipeline"),
    (lambda: pipelines.IdentifyConceptDriftPipeline(datasets=(1, 2)), "IdentifyConceptDriftPipeline"),
    (lambda: pipelines.AccuracyMetricsScanPipeline(1), "AccuracyMetricsIssuePipeline"),
    (lambda: pipelines.BiasMetricsScanPipeline(dataset(frame()), bias_params=BiasParams("a", 1, 0, 1, 0)),
     "BiasMetricsIssuePipeline"),
    (lambda: EmbeddingsDriftScanPipeline(dataset=1, comparison_dataset=2), "EmbeddingsDriftMetricsIssuePipeline"),
])
def test_default_names_come_from_the_pipeline_type(build, prefix):
    pipeline = build()
    assert pipeline.name[:-4] == prefix and pipeline.name[-4:].isdigit()
    assert pipeline.log.name.endswith(pipeline.name)


@pytest.mark.parametrize("build, message", [
    (lambda: pipelines.IdentifyFeatureDriftPipeline(datasets=None), "needs a pair of Dataset objects from which"),
    (lambda: pipelines.IdentifyTargetDriftPipeline(datasets=()), "Dataset objects  from which"),
    (lambda: pipelines.IdentifyConceptDriftPipeline(datasets=None), "Dataset objects  from which"),
    (lambda: pipelines.IdentifyFeatureDriftPipeline(datasets=(1, 2), ignore_upper=True, ignore_lower=True),
     "Both thresholds cannot be ignored."),
    (lambda: pipelines.IdentifyConceptDriftPipeline(datasets=(1, 2), ignore_upper=True),
     "Both thresholds cannot be ignored."),
    (lambda: pipelines.IdentifyTargetDriftPipeline(datasets=(1, 2, 3)), "too many values"),
    (lambda: pipelines.AccuracyMetricsScanPipeline(None, ignore_upper_threshold=True),
     "Both the upper and lower threshold cannot be ignored."),
    (lambda: pipelines.BiasMetricsScanPipeline(None, ignore_upper_threshold=True),
     "A BiasMetricsScanPipeline object needs a Dataset object"),
    (lambda: pipelines.BiasMetricsScanPipeline(dataset(frame())), "needs bias parameters"),
    (lambda: EmbeddingsDriftScanPipeline(dataset=1, comparison_dataset=2, ignore_upper_threshold=True,
                                         ignore_lower_threshold=True), "cannot be ignored"),
])
def test_constructors_refuse(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_feature_pipeline_names_steps_and_feature_lists():
    base, other = dataset(frame()), dataset(frame(seed=1))
    named = pipelines.IdentifyFeatureDriftPipeline(datasets=(base, other), name="mine", features=["b"])
    assert named.name == "mine" and named.threshold_interval is None
    named.run()
    assert list(named.store.drift_measures) == ["b"]
    assert named.store.drift_measures["b"].keys() == {"psi", "jensen_shannon", "kolmogorov_smirnov"}
    first_steps = named.steps
    named.run()
    assert named.steps is first_steps
    # a name of no column is refused when the pipeline is made, as the scans refuse it
    with pytest.raises(ValueError, match="^IdentifyFeatureDriftPipeline\\(\\): features names a column that the "
                                         "dataset does not hold: 'zzz'"):
        pipelines.IdentifyFeatureDriftPipeline(datasets=(base, other), features=["zzz"])
    target = pipelines.IdentifyTargetDriftPipeline(datasets=(base, other), name="ignored")
    assert target.name.startswith("IdentifyTargetDriftPipeline")


def test_accuracy_pipeline_runs_without_bias_parameters_and_warns_of_a_fitted_model(caplog):
    model = DefaultLogisticRegression()
    data = dataset(frame())
    model.fit(data.features_training, data.target_training)
    with caplog.at_level(logging.WARNING):
        pipeline = pipelines.AccuracyMetricsScanPipeline(data, model, metric_filter=["true_neg_rate", "accuracy"])
    assert "potential data leak" in caplog.text and "protected attribute" not in caplog.text
    pipeline.run()
    assert list(pipeline.store.metrics) == ["accuracy", "true_neg_rate"]
    assert pipeline.get_model() is model


# ------------------------------------------------------------ test steps

def run_step(step, **store_entries):
    pipeline = Pipeline(name="p", steps=[step])
    for name, value in store_entries.items():
        setattr(pipeline.store, name, value)
    pipeline.run()
    return pipeline


def accuracy():
    pass


def recall():
    pass


@pytest.mark.parametrize("value, flags, expected", [
    (0.5, (False, False), []),
    (1.0, (False, False), []),
    (0.4, (False, False), ["accuracy_below_threshold"]),
    (1.2, (False, False), ["accuracy_above_threshold"]),
    (float("nan"), (False, False), []),
    (None, (False, False), []),
    (0.4, (True, False), []),
    (1.2, (False, True), []),
])
def test_metric_step_bounds_sides_and_values_without_a_number(value, flags, expected):
    step = TestMetricIssue(threshold_interval=(0.5, 1.0), metrics_list=[accuracy], ignore_lower_threshold=flags[0],
                           ignore_upper_threshold=flags[1])
    pipeline = run_step(step, metrics={"accuracy": value})
    assert [issue.name for issue in pipeline.issues] == expected
    assert [aggregate.total_issues_tested for aggregate in pipeline.aggregate_issues] == [1] * (2 - sum(flags))
    assert all(aggregate.threshold == (0.5, 1.0) for aggregate in pipeline.aggregate_issues)
    assert list(pipeline.store.issues_summary.columns) == ["issue", "feature", "metric", "segment"]


def test_metric_step_lookup_global_segment_and_summary():
    step = TestMetricIssue((0.5, 1.0), threshold_lookup={"recall": (0.9, 1.0)}, metrics_list=[accuracy, recall])
    pipeline = run_step(step, metrics={"accuracy": 0.8, "recall": 0.8}, global_segment_size=42)
    (issue,) = pipeline.issues
    assert (issue.name, issue.threshold, issue.metric_value) == ("recall_below_threshold", (0.9, 1.0), 0.8)
    segment = global_segment(pipeline)
    assert segment.is_global and segment.number_of_samples == 42 and segment.tags == {"accuracy", "recall"}
    assert pipeline.store.issues_summary.to_dict("records") == [
        {"issue": "recall_below_threshold", "feature": None, "metric": "recall", "segment": ["all"]}]
    with pytest.raises(KeyError):
        run_step(TestMetricIssue((0.5, 1.0), metrics_list=[accuracy]), metrics={"unknown": 0.1})


def psi():
    pass


def kolmogorov_smirnov():
    pass


def test_drift_step_counts_defaults_and_values_without_a_number(caplog):
    step = TestDriftMeasureIssue(drift_measures=[psi, kolmogorov_smirnov])
    values = {"a": {"psi": 0.5, "kolmogorov_smirnov": 0.01}, "b": {"psi": float("nan"), "kolmogorov_smirnov": None}}
    with caplog.at_level(logging.WARNING):
        pipeline = run_step(step, drift_measures=values, segment_masks={"all": np.array([]), "x": [True]},
                            segment_business_rules={"all": "all", "x": "x"}, global_segment_size=7)
    assert found(pipeline) == [("feature_drift_above_threshold", "a", "psi"),
                               ("feature_drift_below_threshold", "a", "kolmogorov_smirnov")]
    assert "no numeric value" in caplog.text
    by_measure = {(aggregate.measure.__name__, aggregate.name): aggregate for aggregate in pipeline.aggregate_issues}
    assert set(by_measure) == {("psi", "feature_drift_above_threshold"),
                               ("kolmogorov_smirnov", "feature_drift_below_threshold")}
    assert [(a.total_issues_tested, a.issues_found) for a in by_measure.values()] == [(2, 1), (2, 1)]
    other = [segment for segment in pipeline.segments if segment.name == "x"][0]
    assert (other.is_global, other.number_of_samples) == (False, 0)
    assert global_segment(pipeline).number_of_samples == 7


def test_target_and_concept_steps_share_the_design():
    target = run_step(TestTargetDriftMeasureIssue(threshold_interval=(0.0, 0.1), drift_measures=[psi]),
                      target_drift_measure_values={"psi": 0.3}, segment_masks={"all": np.array([])},
                      segment_business_rules={"all": "all"})
    assert found(target) == [("target_drift_above_threshold", None, "psi")]

    def kl_divergence():
        pass

    concept = run_step(TestConceptDriftMeasureIssue(concept_drift_measures=[kl_divergence]),
                       concept_drift_measure_values={"a": {"kl_divergence": 0.5}, "b": {"kl_divergence": 0.1}},
                       segment_masks={"all": np.array([])}, segment_business_rules={"all": "all"})
    assert found(concept) == [("concept_drift_above_threshold", "a", "kl_divergence")]
    assert global_segment(concept).is_global


def test_concept_distance_is_the_largest_value_that_is_a_number():
    from zorq_quorvel.core.measures import DriftMeasure
    from zorq_quorvel.core.pipelines.identify_concept_drift_pipeline import CalculateConceptDriftMetricsStep

    values = iter([0.9, float("nan"), 0.2, float("nan"), float("nan")])

    def measure(expected, new):
        return DriftMeasure("measure", next(values))

    class Twin:
        number_of_samples = 3

    step = CalculateConceptDriftMetricsStep(datasets=(Twin(), Twin()), concept_drift_measures=[measure])
    import zorq_quorvel.core.datasets.utils as utils
    tables = {"a": (np.zeros((2, 3)), np.zeros((2, 3))), "b": (np.zeros((2, 2)), np.zeros((2, 2)))}
    original = utils.calculate_conditional_probs
    utils.calculate_conditional_probs = lambda *args, **kwargs: tables
    try:
        pipeline = run_step(step)
    finally:
        utils.calculate_conditional_probs = original
    stored = pipeline.store.concept_drift_measure_values
    assert stored["a"]["measure"] == 0.9 and np.isnan(stored["b"]["measure"])


class StandInFrame:
    """A data frame of another back end."""


def test_the_predictions_calculation_of_the_data_type_adds_the_predictions(handler_registries):
    import re

    from zorq_quorvel.core.calculation_handlers import proxy_calculation_for_type
    from zorq_quorvel.core.pipelines.identify_metric_issues_pipeline import CalculateAccuracyMetrics

    calls = []

    def predictions(model, frame, **kwargs):
        calls.append((model, frame, kwargs))
        return "frame with predictions", "own_column"

    proxy_calculation_for_type("predictions", StandInFrame)(predictions)
    data = StandInFrame()
    step = CalculateAccuracyMetrics(metric_filter=[], x=data, label="y")
    pipeline = Pipeline(name="p", steps=[step])
    pipeline.model = "model"
    pipeline.run()
    ((model, frame, kwargs),) = calls
    assert model == "model" and frame is data
    assert re.fullmatch(r"predictions_[0-9a-f-]{36}", kwargs["prediction_label"])
    assert (kwargs["target_label"], kwargs["exclude_labels"]) == ("y", [])
    assert (step.x, step.pred) == ("frame with predictions", "own_column")
    assert pipeline.store.metrics == {}


def test_feature_drift_measures_categorical_features_without_breakpoints_and_passes_extra_keywords(caplog):
    from zorq_quorvel.core.measures import DriftMeasure

    calls = []

    def recording(first, second, **kwargs):
        calls.append(kwargs)
        return DriftMeasure("recording", 0.0)

    data = frame().assign(colour=np.where(np.arange(600) % 3, "red", "blue"))
    base = SimpleDatasetBuilder.dataset(features=data, label="y", cat_col=["colour"])
    with caplog.at_level(logging.INFO):
        pipeline = pipelines.IdentifyFeatureDriftPipeline(datasets=(base, base), drift_measures=[recording],
                                                          features=["a", "colour"], number_of_bins=4)
        pipeline.run()
    by_categorical = {call["is_categorical"]: call for call in calls}
    assert by_categorical[True]["breakpoints"] is None
    assert len(by_categorical[False]["breakpoints"]) > 1
    assert {call["number_of_bins"] for call in calls} == {4}
    assert caplog.text.count("Calculated breakpoints for ") == 1
    # a measure the steps do not know takes (0.5, 1.0) with the flags as given: 0.0 is below it
    assert {issue.feature for issue in pipeline.issues} == {"a", "colour"}


def test_a_pipeline_built_under_a_parent_reads_the_parent_store():
    parent = Pipeline(name="parent", steps=[])
    parent.store.segment_masks = {"all": np.array([]), "young": np.array([True, False])}
    parent.store.segment_business_rules = {"all": "all", "young": "age < 30"}
    base = dataset(frame())
    child = pipelines.IdentifyConceptDriftPipeline(parent, (base, dataset(frame())))
    child.run()
    assert {segment.name for segment in child.segments} == {"all", "young"}
    assert not hasattr(parent.store, "concept_drift_measure_values")
    assert set(child.store.concept_drift_measure_values) == {"a", "b"}


def test_accuracy_pipeline_uses_the_predictions_a_dataset_carries():
    data = frame()
    data["p"] = 1 - data["y"]
    carrying = SimpleDatasetBuilder.dataset(features=data, label="y", prediction="p")
    model = DefaultLogisticRegression()
    pipeline = pipelines.AccuracyMetricsScanPipeline(carrying, model, metric_filter=["accuracy"])
    pipeline.run()
    assert [type(step).__name__ for step in pipeline.steps] == ["CalculateAccuracyMetrics", "TestMetricIssue"]
    assert model.model_fitted is None
    assert found(pipeline) == [("accuracy_below_threshold", None, "accuracy")]


# ------------------------------------------------------------ intervals and datasets of the wrong shape

WRONG_INTERVALS = [
    (0.5, TypeError, "got 0.5"),
    ((0.5,), ValueError, "not enough values"),
    ((0.1, 0.2, 0.3), ValueError, "too many values"),
    ("ab", TypeError, "got 'ab'"),
    ({"lower": 0.1, "upper": 0.2}, TypeError, "got {'lower'"),
]


@pytest.mark.parametrize("interval, error, detail", WRONG_INTERVALS)
@pytest.mark.parametrize("make_step, entries, name", [
    (lambda bad: TestMetricIssue((0.5, 1.0), threshold_lookup={"recall": bad}, metrics_list=[accuracy, recall]),
     {"metrics": {"accuracy": 0.1, "recall": 0.8}}, "recall"),
    (lambda bad: TestMetricIssue(bad, metrics_list=[accuracy]), {"metrics": {"accuracy": 0.1}}, "accuracy"),
    (lambda bad: TestDriftMeasureIssue(threshold_lookup={"kolmogorov_smirnov": bad},
                                       drift_measures=[psi, kolmogorov_smirnov]),
     {"drift_measures": {"a": {"psi": 0.5, "kolmogorov_smirnov": 0.5}}, "segment_masks": {"all": np.array([])},
      "segment_business_rules": {"all": "all"}}, "kolmogorov_smirnov"),
    (lambda bad: TestTargetDriftMeasureIssue(threshold_lookup={"psi": bad}, drift_measures=[psi]),
     {"target_drift_measure_values": {"psi": 0.5}, "segment_masks": {"all": np.array([])},
      "segment_business_rules": {"all": "all"}}, "psi"),
])
def test_an_interval_that_is_no_pair_is_refused_before_anything_is_reported(make_step, entries, name, interval,
                                                                             error, detail):
    pipeline = Pipeline(name="p", steps=[make_step(interval)])
    for entry, value in entries.items():
        setattr(pipeline.store, entry, value)
    with pytest.raises(error, match=rf"^The threshold interval of {name} must be a pair \(lower, upper\); .*{detail}"):
        pipeline.run()
    assert (pipeline.issues, pipeline.segments, pipeline.aggregate_issues) == ([], [], [])
    assert not hasattr(pipeline.store, "issues_summary")


@pytest.mark.parametrize("given, error, detail", [
    (lambda base: (base,), ValueError, "not enough values"),
    (lambda base: base, TypeError, "SimplePandasDataset object at"),
    (lambda base: [base, base, base], ValueError, "too many values"),
])
@pytest.mark.parametrize("pipeline_class", [pipelines.IdentifyFeatureDriftPipeline,
                                            pipelines.IdentifyTargetDriftPipeline,
                                            pipelines.IdentifyConceptDriftPipeline])
def test_datasets_that_are_no_pair_are_refused_naming_the_argument(pipeline_class, given, error, detail):
    with pytest.raises(error, match=r"^The argument datasets must be a pair \(base dataset, comparison dataset\); "
                                    rf"got .*{detail}"):
        pipeline_class(datasets=given(dataset(frame())))


def test_a_drift_measure_that_returns_no_pair_is_named():
    from zorq_quorvel.core.pipelines.identify_drift_pipeline import CalculateDriftMetricsStep

    def single_number(first, second, **options):
        return 0.3

    step = CalculateDriftMetricsStep(datasets=(dataset(frame()), dataset(frame())), drift_measures=[single_number])
    with pytest.raises(TypeError, match=r"^The result of the drift measure single_number must be a pair "
                                        r"\(name, value\); got 0.3\.$"):
        run_step(step)


@pytest.mark.parametrize("answer, error, detail", [
    ("frame with predictions", TypeError, "'frame with predictions'"),
    (("frame", "column", "extra"), ValueError, "which has too many values"),
])
def test_a_predictions_handler_that_returns_no_pair_is_named(handler_registries, answer, error, detail):
    from zorq_quorvel.core.calculation_handlers import proxy_calculation_for_type
    from zorq_quorvel.core.pipelines.identify_metric_issues_pipeline import CalculateAccuracyMetrics

    def predictions(model, frame, **kwargs):
        return answer

    proxy_calculation_for_type("predictions", StandInFrame)(predictions)
    step = CalculateAccuracyMetrics(metric_filter=[], x=StandInFrame(), label="y")
    pipeline = Pipeline(name="p", steps=[step])
    pipeline.model = "model"
    with pytest.raises(error, match=r"^The result of the predictions handler "
                                    r".*predictions must be a pair \(data with the predictions, name of the prediction "
                                    rf"column\); got .*{detail}"):
        pipeline.run()


def test_conditional_probabilities_that_are_no_pair_of_tables_are_named(monkeypatch):
    from zorq_quorvel.core.measures import DriftMeasure
    from zorq_quorvel.core.pipelines.identify_concept_drift_pipeline import CalculateConceptDriftMetricsStep
    import zorq_quorvel.core.datasets.utils as utils

    class Twin:
        number_of_samples = 3

    step = CalculateConceptDriftMetricsStep(datasets=(Twin(), Twin()),
                                            concept_drift_measures=[lambda expected, new: DriftMeasure("m", 0.1)])
    monkeypatch.setattr(utils, "calculate_conditional_probs", lambda *args, **kwargs: {"a": np.zeros((3, 3))})
    with pytest.raises(ValueError, match=r"(?s)^The conditional probabilities of feature a must be a pair \(base table, "
                                         r"comparison table\); got array.*which has too many values"):
        run_step(step)


class Text(str):
    """Text the tables count through the interpreter (not exactly a str)."""


class Whole(int):
    """An integer the tables count through the interpreter (not exactly an int)."""


def categories_frame(seed, wrap):
    rng = np.random.default_rng(seed)
    rows = 900
    text = rng.choice(["b", "a", "é", "Z", "ab"], rows).astype(object)
    missing = rng.random(rows)
    text[missing < 0.05] = None
    text[(missing >= 0.05) & (missing < 0.1)] = np.nan
    text[(missing >= 0.1) & (missing < 0.12)] = pd.NA
    whole = rng.integers(-3, 4, rows)
    frame = pd.DataFrame({"text": text, "whole": whole, "flag": whole > 0, "y": rng.integers(0, 2, rows)})
    if seed == 2:  # the concept changes for one text and one integer
        frame.loc[frame["text"] == "é", "y"] = 1
        frame.loc[frame["whole"] == -2, "y"] = 0
    if wrap:
        frame["text"] = [value if not isinstance(value, str) else Text(value) for value in frame["text"]]
        frame["whole"] = pd.Series([Whole(value) for value in whole], dtype=object)
        frame["flag"] = pd.Series([bool(value) for value in frame["flag"]], dtype=object)
    return frame


def test_concept_drift_measures_of_categories_count_text_integers_and_flags_as_the_interpreter_does():
    from zorq_quorvel.core.measures import earth_mover_distance, jensen_shannon_distance, kl_divergence
    from zorq_quorvel.core.pipelines.identify_concept_drift_pipeline import CalculateConceptDriftMetricsStep

    measures = [kl_divergence, jensen_shannon_distance, earth_mover_distance]

    def measured(wrap):
        built = [SimpleDatasetBuilder.dataset(features=categories_frame(seed, wrap), label="y",
                                              cat_col=["text", "whole", "flag", "y"]) for seed in (1, 2)]
        pipeline = run_step(CalculateConceptDriftMetricsStep(datasets=tuple(built), concept_drift_measures=measures))
        return pipeline.store.concept_drift_measure_values

    native, interpreted = measured(False), measured(True)
    assert set(native) == {"text", "whole", "flag"}
    for feature in native:
        assert native[feature] == interpreted[feature], feature
    assert min(native["text"]["kl_divergence"], native["whole"]["kl_divergence"]) > 0.1
