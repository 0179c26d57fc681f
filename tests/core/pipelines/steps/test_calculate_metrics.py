import math
from types import SimpleNamespace

import numpy as np
import pytest

from zorq_quorvel.core.metrics.accuracy import accuracy, true_pos_rate
from zorq_quorvel.core.metrics.bias import equal_opportunity
from zorq_quorvel.core.pipelines.steps import CalculateMetricsStep
from zorq_quorvel.core.store import Store


def individual_fairness_cf(**kwargs):
    return SimpleNamespace(value=0.25)


def metric_step(dataset, bias_params, metrics=None, pred=None):
    arguments = dict(
        x=dataset.features_validation,
        pred=pred,
        label=dataset.target_validation,
        protected=dataset.protected_validation,
        bias_params=bias_params,
    )
    if metrics is not None:
        arguments["metrics"] = metrics
    return CalculateMetricsStep(**arguments)


def prepared(pipeline):
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(pipeline.store, key, {})
    return pipeline


@pytest.mark.parametrize(
    "metrics, computed, per_group, differences",
    [
        (None, ["true_pos_rate"], ["true_pos_rate"], []),
        ([accuracy, equal_opportunity], ["accuracy"], ["accuracy", "equal_opportunity"], ["equal_opportunity"]),
        ([individual_fairness_cf], ["individual_fairness_cf"], [], []),
        ([accuracy, accuracy], ["accuracy", "accuracy"], ["accuracy", "accuracy"], []),
        ([], [], [], []),
    ],
)
def test_each_result_leaves_out_its_metrics(pipeline, dataset, bias_params, metrics, computed, per_group, differences):
    prepared(pipeline)
    pipeline.model.fit(None, None)
    metric_step(dataset, bias_params, metrics).execute(pipeline.log, pipeline)
    store = pipeline.store
    assert [name for entry in store.computed_metrics["bias"] for name in entry] == computed
    assert [name for entry in store.protected_metrics["bias"] for name in entry] == per_group
    assert [name for entry in store.diff_metrics["bias"] for name in entry] == differences


def test_values_match_the_metrics_on_the_groups(pipeline, dataset, bias_params):
    prepared(pipeline)
    pipeline.model.fit(None, None)
    metric_step(dataset, bias_params, [accuracy, equal_opportunity]).execute(pipeline.log, pipeline)
    pred = pipeline.model.predict(dataset.features_validation)
    label = dataset.target_validation.to_numpy()
    group = dataset.protected_validation.to_numpy()
    assert pipeline.store.computed_metrics["bias"][0]["accuracy"] == pytest.approx(np.mean(pred == label))

    def rate(members):
        positives = members & (label == 1)
        return np.sum(pred[positives] == 1) / np.sum(positives)

    privileged, unprivileged = rate(group == "M"), rate(group == "F")
    assert pipeline.store.diff_metrics["bias"][0]["equal_opportunity"] == pytest.approx(privileged - unprivileged)
    groups = pipeline.store.protected_metrics["bias"][1]["equal_opportunity"]
    assert groups[0] == "privileged" and groups[2] == "unprivileged"


def test_predictions_are_made_once_and_kept(pipeline, dataset, bias_params):
    prepared(pipeline)
    pipeline.model.fit(None, None)
    step = metric_step(dataset, bias_params)
    step.execute(pipeline.log, pipeline)
    first = list(pipeline.store.computed_metrics["bias"])
    pipeline.model.model_fitted = None  # predicting again would now fail
    step.execute(pipeline.log, pipeline)
    assert pipeline.store.computed_metrics["bias"] == first
    assert step.pred is not None


def test_given_predictions_are_used_without_the_model(pipeline, dataset, bias_params):
    prepared(pipeline)
    pred = np.ones(dataset.number_of_validation_samples, dtype=int)
    metric_step(dataset, bias_params, [true_pos_rate], pred=pred).execute(pipeline.log, pipeline)
    assert pipeline.store.computed_metrics["bias"] == [{"true_pos_rate": 1.0}]


def test_unfitted_model_and_missing_maps_fail(pipeline, dataset, bias_params):
    with pytest.raises(ValueError, match="Model not fitted"):
        metric_step(dataset, bias_params).execute(pipeline.log, pipeline)
    pipeline.model.fit(None, None)
    with pytest.raises(AttributeError, match="computed_metrics"):
        metric_step(dataset, bias_params).execute(pipeline.log, pipeline)


def test_pipelines_on_linked_stores_keep_separate_entries(dataset, bias_params):
    from zorq_quorvel.core.pipelines.pipeline import Pipeline

    class Measured(Pipeline):
        def __init__(self, name, store):
            self.model = type("Model", (), {"predict": staticmethod(lambda x: np.ones(len(x), dtype=int))})()
            super().__init__(name=name, store=store, steps=[metric_step(dataset, bias_params)], record_to_db=False)

    parent = Store()
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(parent, key, {})
    Measured("first", parent).run()
    Measured("second", Store(parent_store=parent)).run()
    assert set(parent.computed_metrics) == {"first", "second"}
    assert not math.isnan(parent.computed_metrics["second"][0]["true_pos_rate"])
