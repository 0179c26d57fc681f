"""Accuracy and bias root-cause pipelines and their metric segment steps:
construction, the trees they grow (recorded), labels, aggregates and the
real search on a planted fault."""
import logging
import re
import types

import numpy as np
import pytest

import zorq_quorvel.core.pipelines as pipelines_package
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.pipelines import identify_metric_issues_rca_pipeline as module
from zorq_quorvel.core.pipelines.identify_metric_issues_rca_pipeline import (
    AbstractMetricsSegmentsStep, AccuracyMetricsSegmentsStep, BiasMetricsSegmentsStep,
    IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA)
from zorq_quorvel.core.pipelines.pipeline import Pipeline, PipelineState
from zorq_quorvel.core.store import Store

TAG = "MetricsSegmentsStep - find metrics below or below a threshold"


def accuracy():
    pass


def recall():
    pass


class CountingModel:
    """Predicts the label column it was given, counting its calls."""

    def __init__(self, predictions):
        self.predictions = predictions
        self.calls = 0

    def predict(self, x):
        self.calls += 1
        return self.predictions


@pytest.fixture
def dataset(make_planted):
    return make_planted(rows=1000)[0]


@pytest.fixture
def tree(monkeypatch, recording_tree):
    def install(plan=None, name="ZorqMetricDecisionTreePandas", registry=(accuracy, recall)):
        cls = recording_tree(plan)
        monkeypatch.setattr(module, name, cls)
        monkeypatch.setattr(module, "ACCURACY_METRICS_REGISTRY", list(registry))
        return cls
    return install


def test_the_five_pipelines_are_exported():
    names = {"IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA", "IdentifyFeatureDriftIssuesRCA",
             "IdentifyTargetDriftIssuesRCA", "IdentifyConceptDriftIssuesRCA"}
    assert names <= set(pipelines_package.__all__)
    assert pipelines_package.IdentifyAccuracyMetricIssuesRCA is IdentifyAccuracyMetricIssuesRCA


def test_default_construction(dataset):
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset)
    assert re.fullmatch(r"AccuracyMetricsIssuePipeline0\d{3}", pipeline.name)
    assert pipeline.min_segment_size == 20.0 and isinstance(pipeline.min_segment_size, float)
    (step,) = pipeline.steps
    assert type(step) is AccuracyMetricsSegmentsStep and isinstance(step, AbstractMetricsSegmentsStep)
    assert (step.threshold_interval, step.ignore_upper, step.ignore_lower, step.max_tree_depth, step.group_threshold) == (
        (0.5, 1.0), True, False, 5, 20.0)
    assert step.use_metric_diff is False and step.metrics_list is module.ACCURACY_METRICS_REGISTRY
    assert BiasMetricsSegmentsStep(None, dataset).use_metric_diff is True
    assert pipeline.store.model is None and pipeline.store.dataset is dataset and pipeline.store.bias_params is None
    assert pipeline.state == PipelineState.IDLE and IdentifyBiasMetricIssuesRCA.TYPE == "bias-metrics-issue"
    assert IdentifyAccuracyMetricIssuesRCA(dataset=dataset, name="mine").name == "mine"


@pytest.mark.parametrize("validation_rows, given, expected", [(49, None, 1.0), (0, None, 0.0), (1001, None, 21.0),
                                                              (1000, 0, 0), (1000, 7, 7)])
def test_minimum_segment_size(validation_rows, given, expected):
    stand_in = types.SimpleNamespace(number_of_validation_samples=validation_rows)
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=stand_in, min_segment_size=given)
    assert pipeline.min_segment_size == expected and pipeline.steps[0].group_threshold == expected


def test_store_choice(dataset):
    parent = Pipeline(steps=[])
    parent.store.only_parent = "p"
    parent.store.model = "parent model"
    child = IdentifyAccuracyMetricIssuesRCA(pipeline=parent, dataset=dataset)
    assert child.store.only_parent == "p" and child.store.model is None
    assert child.parent_id == parent.id
    given = Store()
    kept = IdentifyAccuracyMetricIssuesRCA(pipeline=parent, store=given, dataset=dataset, model="m")
    assert kept.store is given and kept.store.model == "m"
    with pytest.raises(AttributeError):
        kept.store.only_parent


@pytest.mark.parametrize("arguments, error, message", [
    (dict(dataset=None, min_segment_size=10), ValueError,
     "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
    (dict(dataset=None), AttributeError, "number_of_validation_samples"),
    (dict(ignore_lower_threshold=True, ignore_upper_threshold=True, threshold_lookup={"accuracy": (0, 1)}), ValueError,
     "Both thresholds cannot be ignored."),
    (dict(steps=[]), TypeError, "multiple values for keyword argument 'steps'"),
    (dict(parent_pipeline=None), TypeError, "multiple values for keyword argument 'parent_pipeline'"),
])
def test_construction_errors(dataset, arguments, error, message):
    arguments = {"dataset": dataset, **arguments}
    with pytest.raises(error, match=re.escape(message)):
        IdentifyAccuracyMetricIssuesRCA(**arguments)


def test_bias_step_names_its_class_in_the_message():
    with pytest.raises(ValueError, match="A BiasMetricsSegmentsStep object needs a Dataset"):
        IdentifyBiasMetricIssuesRCA(dataset=None, min_segment_size=3)


def test_pandas_trees_get_the_settings_and_share_frames_and_predictions(dataset, tree):
    trees = tree()
    model = CountingModel(np.zeros(1000, dtype=int))
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, model=model, encoders={"region": "enc"},
                                               ignore_upper_threshold=False, split_on_features=["age"])
    pipeline.run()
    assert model.calls == 1  # once per run, whatever the number of trees
    assert [(t.kwargs["metric"], t.kwargs["maximize"], t.kwargs["threshold"]) for t in trees.made] == [
        (accuracy, False, 0.5), (accuracy, True, 1.0), (recall, False, 0.5), (recall, True, 1.0)]
    first = trees.made[0].kwargs
    assert all(t.kwargs["x"] is first["x"] and t.kwargs["y"] is first["y"] and
               t.kwargs["predictions"] is first["predictions"] for t in trees.made)
    assert list(first["x"].columns) == list(dataset.feature_names) and list(first["y"].columns) == ["y"]
    assert len(first["x"]) == 1000 and first["model"] is model
    assert (first["categorical"], first["continuous"]) == (["region"], ["age", "x"])
    assert (first["min_samples"], first["max_tree_depth"], first["max_depth"]) == (20.0, 5, 5)
    assert first["protected"] is None and first["positive_outcome_label"] is None and first["unprivileged"] is None
    assert first["split_on_features"] == ["age"] and first["encoders"] == {"region": "enc"}
    assert first["use_metric_diff"] is False and first["find_most_granular"] is False


def test_without_a_model_the_trees_take_the_datasets_predictions(dataset, tree):
    trees = tree()
    IdentifyAccuracyMetricIssuesRCA(dataset=dataset).run()
    (made, _) = trees.made
    assert made.kwargs["model"] is None and "encoders" not in made.kwargs
    assert np.array_equal(made.kwargs["predictions"], dataset.prediction_validation.to_numpy())


def test_a_bias_dataset_gives_protected_values_and_the_outcome_labels(monkeypatch, recording_tree, make_bias_dataset):
    trees = recording_tree()
    monkeypatch.setattr(module, "ZorqMetricDecisionTreePandas", trees)
    data = make_bias_dataset()
    params = BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1,
                        negative_outcome_label=0)
    IdentifyBiasMetricIssuesRCA(dataset=data, bias_params=params, metric_filter=["demographic_parity"]).run()
    (made,) = trees.made
    assert list(made.kwargs["protected"]) == list(data.protected_validation)
    assert [made.kwargs[k] for k in ("positive_outcome_label", "negative_outcome_label", "privileged",
                                     "unprivileged", "use_metric_diff")] == [1, 0, "m", "f", True]


def test_labels_aggregates_and_tags_over_metrics_and_bounds(dataset, tree):
    tree({("accuracy", False): {"all": 0.9, "a": 0.3, "b": 0.6},
          ("accuracy", True): {"all": 0.9, "b": 1.5},
          ("recall", False): {"all": 0.9, "c": 0.1, "a": 0.2}})
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, ignore_upper_threshold=False,
                                               threshold_lookup={"recall": (0.15, 0.95)})
    pipeline.run()
    assert [(s.name, s.business_rule, s.tags) for s in pipeline.segments] == [
        (0, "all", {"accuracy", "recall"}), (1, "a", {"accuracy", "recall"}), (2, "b", {"accuracy"}),
        (3, "c", {"recall"})]
    assert [(i.name, i.segment, i.metric_value, i.threshold) for i in pipeline.issues] == [
        ("accuracy_RCA_below_threshold", 1, 0.3, (0.5, 1.0)), ("accuracy_RCA_above_threshold", 2, 1.5, (0.5, 1.0)),
        ("recall_RCA_below_threshold", 3, 0.1, (0.15, 0.95))]
    assert [(a.name, a.threshold, a.total_issues_tested, a.issues_found) for a in pipeline.aggregate_issues] == [
        ("accuracy_RCA_below_threshold", (0.5, 1.0), 3, 1), ("accuracy_RCA_above_threshold", (0.5, 1.0), 2, 1),
        ("recall_RCA_below_threshold", (0.15, 0.95), 3, 1), ("recall_RCA_above_threshold", (0.15, 0.95), 1, 0)]


def test_only_the_upper_bound_and_a_filter_naming_nothing(dataset, tree):
    trees = tree()
    IdentifyAccuracyMetricIssuesRCA(dataset=dataset, ignore_lower_threshold=True, ignore_upper_threshold=False,
                                    metric_filter=["recall"]).run()
    assert [(t.kwargs["maximize"], t.kwargs["threshold"]) for t in trees.made] == [(True, 1.0)]
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, metric_filter=["nothing"])
    pipeline.run()
    assert (pipeline.segments, pipeline.issues, pipeline.aggregate_issues) == ([], [], [])
    assert pipeline.store.tags == [TAG]


def test_the_storage_limit_and_a_second_run(dataset, tree):
    tree({"accuracy": {"all": 0.9, **{f"r{i}": 0.1 for i in range(8)}}})
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, issue_storage_limit=5, metric_filter=["accuracy"])
    pipeline.run()
    pipeline.run()
    assert len(pipeline.issues) == 5 and pipeline.aggregate_issues[0].issues_found == 8
    assert len(pipeline.aggregate_issues) == 1 and [s.name for s in pipeline.segments] == list(range(9))
    assert pipeline.store.tags == [TAG, TAG]


def test_other_back_ends_take_the_dataset_tree(monkeypatch, tree, other_backend):
    trees = tree(name="ZorqMetricDecisionTreeDataset")
    other = other_backend
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=other, model="m", encoders={"c": 1}, metric_filter=["accuracy"])
    pipeline.run()
    (made,) = trees.made
    assert made.kwargs == {"x": other, "model": "m", "metric": accuracy, "maximize": False, "threshold": 0.5,
                           "min_samples": 1.0, "max_depth": 5, "use_metric_diff": False, "find_most_granular": False,
                           "bias_params": None, "split_on_features": None, "encoders": {"c": 1}}
    assert [s.business_rule for s in pipeline.segments] == ["all"] and pipeline.segments[0].mask is None
    monkeypatch.setattr(module, "ZorqMetricDecisionTreeDataset", None)
    with pytest.raises(NotImplementedError, match="ZorqMetricDecisionTreeDataset is not available"):
        IdentifyAccuracyMetricIssuesRCA(dataset=other, model="m").run()


def test_step_logs_its_metrics_and_bounds(dataset, tree, caplog):
    tree()
    step = AccuracyMetricsSegmentsStep(None, dataset, min_segment_size=5, metric_filter=["recall"])
    log = logging.getLogger("rca-test")
    with caplog.at_level(logging.INFO, logger="rca-test"):
        step.execute(log, Pipeline(steps=[]))
    assert [r.getMessage() for r in caplog.records] == ["Metric = recall", "Searching for segments below the threshold 0.5",
                                                        "Searching for segments above the threshold 1.0"]


# ------------------------------------------------------------ the real trees


def planted_issues(pipeline):
    return [i for i in pipeline.issues if i.name == "accuracy_RCA_below_threshold"]


def test_a_planted_fault_is_found_and_a_faultless_model_finds_nothing(make_planted):
    dataset, planted = make_planted(rows=3000)
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, metric_filter=["accuracy"])
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    found = planted_issues(pipeline)
    assert found, "the planted segment was not reported"
    by_name = {s.name: s for s in pipeline.segments}
    masks = [np.asarray(by_name[i.segment].mask) for i in found]
    validation = dataset.features_validation
    truth = ((validation["region"] == "r3") & (validation["age"] > 60)).to_numpy()
    # every reported row lies in the planted segment, and most of it is reported
    assert all(not (mask & ~truth).any() for mask in masks)
    assert np.logical_or.reduce(masks).sum() >= 0.8 * truth.sum()
    assert all(i.metric_value < 0.5 for i in found)

    clean, _ = make_planted(rows=3000, wrong_in_segment=False)
    faultless = IdentifyAccuracyMetricIssuesRCA(dataset=clean, metric_filter=["accuracy"])
    faultless.run()
    assert faultless.issues == [] and faultless.aggregate_issues[0].issues_found == 0


def test_the_tree_depth_bounds_the_real_search(make_planted):
    dataset, _ = make_planted(rows=2000)
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, metric_filter=["accuracy"], min_segment_size=2)
    pipeline.steps[0].max_tree_depth = 1
    pipeline.run()
    assert max(s.business_rule.count(" and ") for s in pipeline.segments if s.business_rule != "all") == 0


def test_the_bias_pipeline_runs_on_real_trees(make_bias_dataset):
    data = make_bias_dataset(rows=800)
    params = BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1,
                        negative_outcome_label=0)
    pipeline = IdentifyBiasMetricIssuesRCA(dataset=data, bias_params=params, ignore_lower_threshold=True,
                                           ignore_upper_threshold=False, threshold_lookup={"demographic_parity": (-0.1, 0.1)},
                                           metric_filter=["demographic_parity", "equal_opportunity"])
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    assert [(a.name, a.threshold) for a in pipeline.aggregate_issues] == [
        ("demographic_parity_RCA_above_threshold", (-0.1, 0.1)), ("equal_opportunity_RCA_above_threshold", (0.5, 1.0))]
    assert pipeline.segments[0].business_rule == "all"


def test_the_trees_over_datasets_find_the_planted_fault(make_planted, elsewhere, planted_model):
    dataset, _ = make_planted(rows=3000)
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=elsewhere(dataset), model=planted_model,
                                               metric_filter=["accuracy"])
    pipeline.run()
    by_name = {s.name: s for s in pipeline.segments}
    found = [by_name[i.segment] for i in pipeline.issues]
    assert found and all(s.mask is None for s in pipeline.segments)
    assert all(re.search(r'`region`\s+==\s+"r3"', s.business_rule) and re.search(r"`age` > 6\d", s.business_rule)
               for s in found)


def test_a_step_without_metrics_cannot_run(dataset):
    step = AbstractMetricsSegmentsStep(None, dataset, min_segment_size=5)
    pipeline = Pipeline(steps=[step])
    with pytest.raises(TypeError):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and pipeline.store.tags == [TAG]
