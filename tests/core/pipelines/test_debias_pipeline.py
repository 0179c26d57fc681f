import json
import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.metrics.accuracy import accuracy, true_pos_rate
from zorq_quorvel.core.models import DefaultRandomForestClassifier
from zorq_quorvel.core.pipelines import DataPipeline, DebiasPipeline, RepairResamplePipeline
from zorq_quorvel.core.pipelines.pipeline import PipelineState
from zorq_quorvel.core.pipelines.steps import (
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
    ProfilerStep,
    ProtectedStatsStep,
)
from zorq_quorvel.core.store import Store


@pytest.fixture
def data(bias_data, params):
    pipeline = DataPipeline(
        dataset=bias_data, bias_params=params, model=DefaultRandomForestClassifier(), metrics=[accuracy], record_to_db=False
    )
    pipeline.run()
    return pipeline


def test_construction_needs_a_data_pipeline_and_shares_its_store_and_model(data):
    with pytest.raises(ValueError, match="needs a DataPipeline object that stores the dataset"):
        DebiasPipeline(metrics=[accuracy])
    debias = DebiasPipeline(data_pipeline=data, record_to_db=False)
    assert debias.metrics == [true_pos_rate] and debias.random_seed == 4
    assert debias.get_model() is data.get_model() and debias.get_model_fit() is data.model.model_fitted
    store = debias.store
    assert store.computed_metrics is data.store.computed_metrics
    assert store.thresholds == [] and store.compared_pred_metrics == {}
    assert data.store.tags[-1] == "debias pipeline"
    assert debias.parent is data and debias.get_dataset() is data.get_dataset()
    assert debias.get_debias_params_by_key("k") is None and debias.auto_debias() is None


def test_compositions_follow_the_phases(data, make_identify_pipeline):
    identify, repair = make_identify_pipeline(data.model), RepairResamplePipeline()
    both = DebiasPipeline(data_pipeline=data, identify_pipeline=identify, repair_pipeline=repair, steps=["ignored"], record_to_db=False)
    assert both.steps[:2] == [identify, repair]
    assert [type(step) for step in both.steps[2:]] == [
        FitRepairedModelStep,
        CalculateRepairedMetricsStep,
        CalculatePipelineChangeStatsStep,
        DebiasPipelineKPIsStep,
    ]
    assert both.steps[4].baseline_pipeline is data
    assert identify.parent_id == both.id and repair.parent_id == both.id
    only_identify = DebiasPipeline(data_pipeline=data, identify_pipeline=make_identify_pipeline(data.model), refit=True, record_to_db=False)
    assert [type(step) for step in only_identify.steps[1:]] == [FitModelStep, CalculateMetricsStep, DebiasPipelineKPIsStep]
    assert only_identify.steps[1].refit is True
    only_repair = DebiasPipeline(data_pipeline=data, repair_pipeline=RepairResamplePipeline(), record_to_db=False)
    assert [type(step) for step in only_repair.steps[1:]] == [
        FitRepairedModelStep,
        CalculateRepairedMetricsStep,
        CalculatePipelineChangeStatsStep,
    ]
    given = ["a"]
    assert DebiasPipeline(data_pipeline=data, steps=given, record_to_db=False).steps is given


def test_identify_only_run_files_metrics_beside_the_data_pipeline(data, make_identify_pipeline):
    identify = make_identify_pipeline(data.model)
    debias = DebiasPipeline(data_pipeline=data, metrics=[accuracy], identify_pipeline=identify, name="debias", record_to_db=False)
    debias.run()
    assert debias.state == PipelineState.COMPLETE
    assert set(data.get_metrics_for_pipeline()) == {data.name, "debias"}
    assert debias.get_identify_segment_all_labels() == [0, 1, 2]
    features, target, protected = debias.get_identify_segment_by_label(1)
    mask = debias.store.segment_masks[1]
    assert len(features) == len(target) == len(protected) == mask.sum()
    assert isinstance(debias.get_issues_summary(), pd.DataFrame) and isinstance(debias.get_profiler(), pd.DataFrame)
    kpis = debias.get_kpis()
    assert kpis["nr_issues_tested"] == 18 and kpis is not data.store.kpis
    thresholds = debias.get_thresholds()
    assert list(thresholds.columns) == ["threshold", "value", "definition"]
    assert set(thresholds["threshold"]) >= {"group_threshold", "proxy_threshold", "index_threshold"}
    assert thresholds["definition"].notna().all()
    assert json.loads(debias.get_thresholds_json())["columns"] == ["threshold", "value", "definition"]
    assert pd.get_option("max_colwidth") == 200


def test_thresholds_table_keeps_identify_entries_once(data):
    debias = DebiasPipeline(data_pipeline=data, steps=[], record_to_db=False)
    assert debias.get_thresholds().empty
    debias.store.thresholds += [
        ("ProtectedStatsStep", "proxy_threshold", 0.5),
        ("ProtectedStatsStep", "proxy_threshold", 0.5),
        ("ProtectedStatsStep", "proxy_threshold", 0.3),
        ("ProfilerStep", "descriptive_metric", np.mean),
        ("TargetLeakageStep", "group_threshold", 10),
    ]
    table = debias.get_thresholds()
    assert sorted(table["value"]) == [0.3, 0.5] and set(table["threshold"]) == {"proxy_threshold"}


def test_segment_getters_fail_with_their_messages(data):
    debias = DebiasPipeline(data_pipeline=data, steps=[], record_to_db=False)
    with pytest.raises(AttributeError, match="there is no mask available for the segment"):
        debias.get_identify_segment_all_labels()
    debias.store.all_segment_labels = [3]
    with pytest.raises(ValueError, match="^7 not in the segments definedby the identify method"):
        debias.get_identify_segment_by_label(7)
    with pytest.raises(AttributeError, match="There is no mask available for the segment"):
        debias.get_identify_segment_by_label(3)


def test_repair_run_measures_the_repaired_data_against_the_model_before_it(data, caplog, make_identify_pipeline):
    identify = make_identify_pipeline(data.model)
    debias = DebiasPipeline(
        data_pipeline=data, metrics=[accuracy], identify_pipeline=identify, repair_pipeline=RepairResamplePipeline(),
        name="debias", record_to_db=False,
    )
    baseline_predictions = data.model.predict(data.store.dataset.features_validation)
    with caplog.at_level(logging.INFO):
        debias.run()
    assert debias.state == PipelineState.COMPLETE
    assert "Refitting model" in caplog.text
    repaired = debias.get_repaired_dataset()
    assert repaired is debias.store.repaired_datasets[-1] and repaired is not data.store.dataset
    changed = debias.store.compared_pred_metrics
    refitted = data.model.predict(repaired.features_validation)
    # the baseline side was predicted by the model as it stood before the repair fit
    assert changed == pytest.approx(
        __import__("zorq_quorvel.core.metrics.metrics", fromlist=["x"]).predictions_changed(
            predi=baseline_predictions, predf=refitted, positive_outcome_label=1, negative_outcome_label=0
        )
    )
    assert "debias" in data.store.computed_metrics


def test_second_repair_is_the_one_every_step_uses(data, make_identify_pipeline):
    identify = make_identify_pipeline(data.model)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=identify, repair_pipeline=RepairResamplePipeline(), record_to_db=False)
    debias.run()
    first = debias.get_repaired_dataset()
    debias.run()
    assert len(debias.store.repaired_datasets) == 2 and debias.get_repaired_dataset() is not first


def test_repair_pipeline_defaults_and_getters(data):
    bare = RepairResamplePipeline()
    assert bare.store.computed_metrics == {} and bare.random_seed == 4 and bare.debias_metrics is None
    assert bare.steps[0].ratio_resample == 1
    assert bare.get_debias_params_all() == [] and bare.get_debias_params_all() is not bare.get_debias_params_all()
    child = RepairResamplePipeline(pipeline=data)
    assert child.get_dataset() is data.store.dataset and child.store.computed_metrics is data.store.computed_metrics
    own = Store()
    assert RepairResamplePipeline(pipeline=data, store=own).store is own
    with pytest.raises(AttributeError):
        RepairResamplePipeline(pipeline=data, store=Store()).get_dataset()


def test_repair_runs_alone_on_a_labelled_store_and_reproduces(data):
    def repaired_training():
        store = Store(parent_store=data.store)
        store.segment_masks = {0: np.ones(data.store.dataset.number_of_training_samples, dtype=bool)}
        store.all_segment_labels, store.biased_segment_labels = [0], []
        repair = RepairResamplePipeline(store=store, record_to_db=False)
        repair.run()
        return store.repaired_datasets[-1].features_training

    first, second = repaired_training(), repaired_training()
    pd.testing.assert_frame_equal(first, second)
    assert len(first) > 0


def test_a_phase_with_a_parent_keeps_it(data, make_identify_pipeline):
    identify = make_identify_pipeline(data.model)
    identify.parent_id = "elsewhere"
    repair = RepairResamplePipeline()
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=identify, repair_pipeline=repair, record_to_db=False)
    assert identify.parent_id == "elsewhere" and repair.parent_id == debias.id
