import logging
from types import SimpleNamespace

import numpy as np
import pytest

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.metrics.accuracy import true_pos_rate
from zorq_quorvel.core.metrics.metrics import predictions_changed
from zorq_quorvel.core.pipelines.steps import CalculatePipelineChangeStatsStep, CalculateRepairedMetricsStep

from .conftest import BiasTestPipeline, RecordingModel, make_dataset


def named_metric(name, value=0.5, calls=None):
    def metric(**kwargs):
        if calls is not None:
            calls.append(name)
        return SimpleNamespace(name=name, value=value)

    metric.__name__ = name
    return metric


@pytest.fixture
def debias(pipeline):
    pipeline.name = "debias"
    pipeline.store.repaired_datasets = [make_dataset((10, 6, 3)), make_dataset((12, 8, 3))]
    pipeline.store.computed_metrics = {}
    pipeline.store.diff_metrics = {}
    pipeline.store.protected_metrics = {}
    pipeline.model = RecordingModel(fitted=True)
    return pipeline


def test_routing_by_metric_name(debias, caplog):
    calls = []
    metrics = [named_metric(n, calls=calls) for n in ("accuracy", "individual_fairness_cf", "equal_opportunity", "custom")]
    debias.metrics = metrics[:2]
    step = CalculateRepairedMetricsStep(step_metrics=metrics[2:] + [metrics[0]])
    with caplog.at_level(logging.INFO):
        step.execute(debias.log, debias)
    assert "Computed metrics for the repaired dataset" in caplog.text
    computed = debias.store.computed_metrics["debias"]
    assert sorted(next(iter(entry)) for entry in computed) == ["accuracy", "custom", "individual_fairness_cf"]
    assert all(list(entry.values()) == [0.5] for entry in computed)
    # equal_opportunity is only called per group, by the difference and protected comparisons
    assert "equal_opportunity" in calls and calls.count("individual_fairness_cf") == 1
    assert sorted(next(iter(e)) for e in debias.store.diff_metrics["debias"]) == ["custom", "equal_opportunity"]
    assert sorted(next(iter(e)) for e in debias.store.protected_metrics["debias"]) == ["accuracy", "custom", "equal_opportunity"]


def test_real_metric_on_the_last_dataset_and_held_predictions(debias):
    debias.metrics = [true_pos_rate]
    step = CalculateRepairedMetricsStep()
    step.execute(debias.log, debias)
    last = debias.store.repaired_datasets[-1]
    assert len(step.pred) == last.number_of_validation_samples == 8
    (entry,) = debias.store.computed_metrics["debias"]
    expected = true_pos_rate(pred=step.pred, label=last.target_validation, positive_outcome_label=1, negative_outcome_label=0)
    assert entry == {"true_pos_rate": expected.value}
    assert debias.store.diff_metrics["debias"] == []
    assert list(debias.store.protected_metrics["debias"][0]) == ["true_pos_rate"]
    held = step.pred
    debias.model = None  # the held predictions are used, whatever the model
    debias.store.repaired_datasets.append(make_dataset((5, 8, 2)))
    step.execute(debias.log, debias)
    assert step.pred is held


def test_given_predictions_and_empty_metric_list(debias, caplog):
    pred = np.ones(8, dtype=int)
    debias.model = None  # never asked
    step = CalculateRepairedMetricsStep(pred=pred)
    with caplog.at_level(logging.INFO):
        step.execute(debias.log, debias)
    assert debias.store.computed_metrics["debias"] == [] and debias.store.diff_metrics["debias"] == []
    assert "Computed metrics for the repaired dataset" in caplog.text


@pytest.mark.parametrize("entry", [None, []])
def test_no_repaired_dataset_is_logged(debias, caplog, entry):
    if entry is None:
        del debias.store.repaired_datasets
    else:
        debias.store.repaired_datasets = entry
    step = CalculateRepairedMetricsStep()
    step.execute(debias.log, debias)
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0].startswith(" There is no repaired dataset available for CalculateRepairedMetricsStep")
    assert debias.store.computed_metrics == {} and step.pred is None


class FixedModel(RecordingModel):
    def __init__(self, values, fitted=True):
        super().__init__(fitted)
        self.values = values

    def predict(self, x):
        return np.asarray(self.values[: len(x)])


@pytest.fixture
def change(debias, dataset):
    baseline = BiasTestPipeline(name="data", model=FixedModel([1, 0, 1, 0, 1, 1, 0, 0, 1, 0] * 4))
    baseline.store.dataset = make_dataset((10, 8, 3))
    debias.model = FixedModel([0, 0, 1, 1, 1, 0, 0, 1])
    return debias, baseline


def test_prediction_changes_against_the_baseline(change, caplog):
    debias, baseline = change
    step = CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)
    assert step.metrics == [predictions_changed]
    with caplog.at_level(logging.INFO):
        step.execute(debias.log, debias)
    assert debias.store.compared_pred_metrics == predictions_changed(
        np.array([1, 0, 1, 0, 1, 1, 0, 0]), np.array([0, 0, 1, 1, 1, 0, 0, 1]), 1, 0
    )
    assert debias.store.compared_pred_metrics["pos_outcome_changed"] == 2
    assert sum("Compare pipeline predictions" in r.getMessage() for r in caplog.records) == 1


def test_two_comparisons_keep_the_last_and_unfitted_models_are_fitted(change, caplog):
    debias, baseline = change
    baseline.model.model_fitted = None
    debias.model.model_fitted = None
    first = lambda **kw: {"first": 1}
    second = lambda **kw: {"second": len(kw["predi"])}
    with caplog.at_level(logging.INFO):
        CalculatePipelineChangeStatsStep(baseline, [first, second]).execute(debias.log, debias)
    assert debias.store.compared_pred_metrics == {"second": 8}
    assert "Fitting model on the repaired dataset" in caplog.text
    assert "Fitting model on the baseline pipeline dataset" in caplog.text
    assert isinstance(baseline.model.fits[0][0], np.ndarray) and len(baseline.model.fits[0][0]) == 10


def test_unequal_lengths_and_missing_parts(change, caplog):
    debias, baseline = change
    baseline.store.dataset = make_dataset((10, 7, 3))
    debias.store.compared_pred_metrics = "earlier"
    with pytest.raises(IndexError, match="The two arrays with predictions cannot be compared"):
        CalculatePipelineChangeStatsStep(baseline).execute(debias.log, debias)
    assert debias.store.compared_pred_metrics == "earlier"

    CalculatePipelineChangeStatsStep().execute(debias.log, debias)
    assert "There is no dataset available for the baseline pipeline" in caplog.text

    baseline.model = None
    baseline.store.dataset = make_dataset((10, 8, 3))
    CalculatePipelineChangeStatsStep(baseline).execute(debias.log, debias)
    assert "There is no model available for the baseline pipeline" in caplog.text

    debias.model = None
    CalculatePipelineChangeStatsStep(baseline).execute(debias.log, debias)
    assert "The pipeline does not have an available model" in caplog.text
    assert debias.store.compared_pred_metrics == "earlier"

    debias.store.repaired_datasets = []
    CalculatePipelineChangeStatsStep(baseline).execute(debias.log, debias)
    assert "There are no repaired datasets to compare to the initial dataset" in caplog.text
    del debias.store.repaired_datasets
    with pytest.raises(AttributeError):
        CalculatePipelineChangeStatsStep(baseline).execute(debias.log, debias)
    assert pipelines.CalculatePipelineChangeStatsStep is CalculatePipelineChangeStatsStep
