import pandas as pd
import pytest

from zorq_quorvel.core.metrics.accuracy import accuracy
from zorq_quorvel.core.models import DefaultRandomForestClassifier
from zorq_quorvel.core.pipelines import (
    DataPipeline,
    DebiasPipeline,
    EvaluateDebiasPipeline,
    EvaluateSourcesBiasStep,
    RepairResamplePipeline,
)
from zorq_quorvel.core.pipelines.pipeline import PipelineState


@pytest.fixture
def debias(bias_data, params, make_identify_pipeline):
    data = DataPipeline(
        dataset=bias_data, bias_params=params, model=DefaultRandomForestClassifier(), metrics=[accuracy], encoder={"x": None},
        record_to_db=False,
    )
    data.run()
    pipeline = DebiasPipeline(
        data_pipeline=data, metrics=[accuracy], identify_pipeline=make_identify_pipeline(data.model),
        repair_pipeline=RepairResamplePipeline(), record_to_db=False,
    )
    pipeline.run()
    return pipeline


def test_construction_needs_a_debias_pipeline_and_prepares_an_own_store(debias):
    with pytest.raises(ValueError, match="The debias_pipeline parameter cannot be None"):
        EvaluateDebiasPipeline()
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, record_to_db=False)
    assert evaluation.data_pipeline is debias.data_pipeline and evaluation.identify_pipeline is debias.identify_pipeline
    assert [type(step) for step in evaluation.steps] == [EvaluateSourcesBiasStep]
    assert evaluation.parent is debias
    for getter in ("get_issues_list_after_repair", "get_issues_summary_after_repair", "get_identify_segment_all_labels"):
        assert getattr(evaluation, getter)() == []
    assert evaluation.get_identify_segment_labels() == []
    with pytest.raises(ValueError, match="not in the segments definedby"):
        evaluation.get_identify_segment_by_label(0)
    # nothing is evaluated yet, so there is no dataset to give
    for getter in (evaluation.get_dataset, evaluation.get_debias_params_all):
        with pytest.raises(AttributeError):
            getter()


def test_run_repeats_the_identify_method_on_the_latest_repaired_data(debias):
    identify = debias.identify_pipeline
    before = debias.get_issues_summary()
    debias.store.repaired_datasets.insert(0, "an older repair")
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, name="evaluation", record_to_db=False)
    evaluation.run()
    assert evaluation.state == PipelineState.COMPLETE
    repaired = debias.get_repaired_dataset()
    assert evaluation.get_dataset() is repaired
    assert evaluation.get_debias_params_all() is debias.get_debias_params_all()
    assert evaluation.get_issues_summary_before_repair() is before
    after = evaluation.get_issues_summary_after_repair()
    assert isinstance(after, pd.DataFrame) and after is not before
    assert evaluation.store.repaired_datasets == []
    for key in ("computed_metrics", "diff_metrics", "protected_metrics"):
        metrics = getattr(evaluation.store, key)
        assert "evaluation" in metrics and not any(name.startswith("DebiasPipeline") for name in metrics)
        assert any(name.startswith("DataPipeline") for name in metrics)
    labels = evaluation.get_identify_segment_all_labels()
    features, target, protected = evaluation.get_identify_segment_by_label(labels[0])
    assert len(features) == evaluation.get_identify_segment_labels()[labels[0]].sum()
    # the identify pipeline now reports on the repaired data, from the new store
    assert identify.store is not debias.store


def test_missing_repair_fails_the_run(bias_data, params, make_identify_pipeline):
    data = DataPipeline(dataset=bias_data, bias_params=params, model=DefaultRandomForestClassifier(), record_to_db=False)
    debias = DebiasPipeline(data_pipeline=data, steps=[], record_to_db=False)
    evaluation = EvaluateDebiasPipeline(debias_pipeline=debias, identify_pipeline=make_identify_pipeline(data.model), record_to_db=False)
    with pytest.raises(IndexError):
        evaluation.run()
    assert evaluation.state == PipelineState.FAILED
