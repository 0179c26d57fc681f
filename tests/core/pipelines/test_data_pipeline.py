import logging
import math

import numpy as np
import pytest

from zorq_quorvel.core.metrics.accuracy import accuracy, true_pos_rate
from zorq_quorvel.core.metrics.bias import equal_opportunity
from zorq_quorvel.core.models import DefaultRandomForestClassifier
from zorq_quorvel.core.pipelines import DataPipeline
from zorq_quorvel.core.pipelines.pipeline import PipelineState
from zorq_quorvel.core.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from zorq_quorvel.core.store import Store


@pytest.mark.parametrize(
    "missing, message",
    [("dataset", "needs a Dataset object to read data from"), ("bias_params", "needs bias parameters passed in the bias_params")],
)
def test_dataset_and_bias_parameters_are_required(missing, message, bias_data, params):
    arguments = {"dataset": bias_data, "bias_params": params, missing: None}
    with pytest.raises(ValueError, match=message):
        DataPipeline(**arguments)


def test_construction_prepares_the_store(bias_data, params):
    pipeline = DataPipeline(dataset=bias_data, bias_params=params, metrics=[], record_to_db=False)
    store = pipeline.store
    assert isinstance(pipeline.model, DefaultRandomForestClassifier) and store.model is None
    assert pipeline.get_model() is pipeline.model
    assert pipeline.metrics == [true_pos_rate]
    assert store.dataset is bias_data and store.bias_params is params and store.encoder is None
    assert store.repaired_datasets == [] and store.kpis == {} and store.tags == ["data pipeline"]
    assert pipeline.name.startswith("DataPipeline") and len(pipeline.name) == len("DataPipeline") + 4
    assert pipeline.get_debias_params_all() is params and pipeline.get_dataset() is bias_data
    assert pipeline.get_debias_params_by_key("x") is None and pipeline.auto_debias() is None


def test_given_store_keeps_its_shared_values_but_takes_the_inputs(bias_data, params):
    parent = Store()
    parent.kpis = {"kept": 1}
    store = Store(parent_store=parent)
    store.dataset = "old"
    pipeline = DataPipeline(dataset=bias_data, bias_params=params, store=store, record_to_db=False)
    assert pipeline.store is store and store.dataset is bias_data
    assert store.kpis is parent.kpis and store.kpis == {"kept": 1}


def test_warnings_for_a_fitted_model_and_a_removed_protected_column(bias_data, params, score_model, caplog):
    with caplog.at_level(logging.WARNING):
        DataPipeline(dataset=bias_data, bias_params=params, model=score_model, record_to_db=False)
    messages = [record.getMessage() for record in caplog.records]
    assert any(message.startswith("Warning: potential data leak.") for message in messages)
    assert any(message.startswith("Zorq removed the column encoding the protected attribute") for message in messages)


def test_run_fits_measures_computes_indicators_and_bins(bias_data, params):
    model = DefaultRandomForestClassifier()
    pipeline = DataPipeline(
        dataset=bias_data, bias_params=params, model=model, metrics=[accuracy, equal_opportunity], name="base", record_to_db=False
    )
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    assert [type(step) for step in pipeline.steps] == [FitModelStep, CalculateMetricsStep, DataPipelineKPIsStep, BinningStep]
    assert model.model_fitted is not None
    computed = pipeline.get_metrics_for_pipeline()["base"]
    assert [list(entry) for entry in computed] == [["accuracy"]]
    predictions = model.predict(bias_data.features_validation)
    assert computed[0]["accuracy"] == pytest.approx(np.mean(predictions == bias_data.target_validation.to_numpy()))
    assert [list(entry) for entry in pipeline.get_protected_metrics()["base"]] == [["accuracy"], ["equal_opportunity"]]
    assert [list(entry) for entry in pipeline.get_diff_metrics()["base"]] == [["equal_opportunity"]]
    kpis = pipeline.store.kpis
    assert kpis["nr_pipelines_run"] == 1 and kpis["types_pipeline_run"] == ["data pipeline"]
    assert set(pipeline.store.feature_thresholds) == {"score", "age"}
    assert pipeline.store.binned_dataset is not None


def test_given_steps_are_kept_and_a_failing_step_fails_the_run(bias_data, params):
    class Broken(FitModelStep):
        def execute(self, log, pipeline, **kwargs):
            raise RuntimeError("broken")

    steps = [Broken(None, None)]
    pipeline = DataPipeline(dataset=bias_data, bias_params=params, steps=steps, record_to_db=False)
    with pytest.raises(RuntimeError, match="broken"):
        pipeline.run()
    assert pipeline.steps is steps and pipeline.state == PipelineState.FAILED


def test_two_pipelines_without_a_store_are_independent(bias_data, params, score_model):
    first = DataPipeline(dataset=bias_data, bias_params=params, model=score_model, record_to_db=False)
    second = DataPipeline(dataset=bias_data, bias_params=params, model=score_model, record_to_db=False)
    first.run()
    assert first.name in first.store.computed_metrics and second.store.computed_metrics == {}
    assert not math.isnan(first.store.kpis["percentage_fn_privileged"])
