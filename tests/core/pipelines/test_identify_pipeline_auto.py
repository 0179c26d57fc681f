"""The automatic bias-source and feature-leak pipelines: the tree-labelled
steps they build, their store, and the model their steps measure."""
import logging

import numpy as np
import pytest

from zorq_quorvel.core import measures
from zorq_quorvel.core.metrics.accuracy import accuracy, true_pos_rate
from zorq_quorvel.core.models import DefaultRandomForestClassifier
from zorq_quorvel.core.pipelines import (DataPipeline, DebiasPipeline, IdentifyBiasSourcesAuto,
                                         IdentifyFeatureLeakPipelineAuto)
from zorq_quorvel.core.pipelines import identify_pipeline_auto as module
from zorq_quorvel.core.pipelines.steps import (DemographicLeakageStep, FitSegmentStep, ProfilerStep,
                                               ProtectedStatsStep, RankBiasedSegmentsStep, TargetLeakageStep)
from zorq_quorvel.core.pipelines.steps.tree_labels import GetTreeSegmentLabelStep
from zorq_quorvel.core.store import Store


def kinds(pipeline):
    return [type(step) for step in pipeline.steps]


def test_bias_sources_auto_defaults_and_arguments(caplog, score_model):
    pipeline = IdentifyBiasSourcesAuto(steps=[], record_to_db=False)
    assert kinds(pipeline) == [GetTreeSegmentLabelStep, FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep,
                               ProtectedStatsStep]
    assert isinstance(pipeline.model, DefaultRandomForestClassifier)
    assert (pipeline.fit_metrics, pipeline.bias_metric, pipeline.random_seed) == ([accuracy], true_pos_rate, 4)
    assert type(pipeline).TYPE == "identify" and pipeline.thresholds["sampling_threshold"] == (0.8, 1.0)

    def other(x, y):
        return measures.Measure("other", 0.0)

    with caplog.at_level(logging.WARNING):
        chosen = IdentifyBiasSourcesAuto(identify_model=score_model, min_cluster_size=50, cutoff=0.3,
                                         categorical_continuous_measure=other, fit_metrics=[], record_to_db=False)
    assert "Warning: potential data leak." in caplog.text
    tree, fit, rank, profiler, stats = chosen.steps
    assert tree.group_threshold == profiler.group_threshold == stats.group_threshold == 50
    assert (tree.proxy_threshold, tree.max_tree_depth, rank.cutoff) == (0.5, 5, 0.3)
    assert tree.categorical_continuous_measure is other and stats.categorical_continuous_measure is measures.rankbiserial
    assert fit.model is score_model and chosen.fit_metrics == [accuracy]


def test_feature_leak_auto_defaults():
    pipeline = IdentifyFeatureLeakPipelineAuto(record_to_db=False)
    tree, target, demographic = pipeline.steps
    assert kinds(pipeline) == [GetTreeSegmentLabelStep, TargetLeakageStep, DemographicLeakageStep]
    assert (tree.proxy_threshold, tree.group_threshold, tree.continuous_continuous_measure) == \
        (0.6, 1000, measures.pearsons)
    assert target.issue_metric is demographic.issue_metric is np.corrcoef
    assert pipeline.store.tags == ["IdentifyDataLeakageAuto"]
    assert type(pipeline).TYPE == "identify-feature-leak-auto"
    given = IdentifyFeatureLeakPipelineAuto(issue_metric=np.cov, record_to_db=False)
    assert given.steps[1].issue_metric is given.steps[2].issue_metric is np.cov
    assert module.debias_pipeline.DebiasPipeline is DebiasPipeline


def test_store_and_getters(bias_data, params, score_model):
    data = DataPipeline(dataset=bias_data, bias_params=params, model=score_model, record_to_db=False)
    leak = IdentifyFeatureLeakPipelineAuto(pipeline=data, record_to_db=False)
    assert leak.get_dataset() is bias_data and leak.get_debias_params_by_key("unprivileged") == 0
    assert leak.get_debias_params_by_key("nothing") is None
    with pytest.raises(AttributeError, match="target_leakage_data"):
        leak.get_issues_all()
    with pytest.raises(AttributeError, match="profiler_dataframe_top5"):
        leak.get_profile()
    with pytest.raises(TypeError, match="parent_pipeline"):
        IdentifyFeatureLeakPipelineAuto(pipeline=data, parent_pipeline=data)
    store = Store()
    store.computed_metrics = {"kept": 1}
    assert IdentifyBiasSourcesAuto(store=store, record_to_db=False).store.computed_metrics == {"kept": 1}


def test_a_debias_phase_hands_the_parent_model_to_the_steps(kit, params):
    dataset = kit.random_dataset(sizes=(300, 120, 20))
    model = kit.ScoreModel()
    data = DataPipeline(dataset=dataset, bias_params=params, model=model, record_to_db=False)
    data.run()
    own = kit.ScoreModel()
    sources = IdentifyBiasSourcesAuto(identify_model=own, min_cluster_size=30, record_to_db=False)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=sources, record_to_db=False)
    debias.run()
    # the fitting step measured the model the result names, not the construction one
    assert sources.model is model and sources.steps[1].model is model and own.predictions == 0
    assert sources.get_issues() is debias.store.issues_summary
    assert sources.get_segments()


def test_from_debias_pipeline(bias_data, params, score_model):
    data = DataPipeline(dataset=bias_data, bias_params=params, model=score_model, record_to_db=False)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyBiasSourcesAuto(record_to_db=False),
                            record_to_db=False)
    debias.store.repaired_datasets = ["first", "second"]
    one = IdentifyBiasSourcesAuto.from_debias_pipeline(debias, min_cluster_size=5, record_to_db=False)
    two = IdentifyBiasSourcesAuto.from_debias_pipeline(debias, record_to_db=False)
    assert one.get_dataset() == "second" and one.steps[0].group_threshold == 5
    assert one.model is not two.model and one.parent is data


def tree_found_issues(form, protected_form_pipeline):
    import warnings

    pipeline = IdentifyBiasSourcesAuto(pipeline=protected_form_pipeline(form), min_cluster_size=20, record_to_db=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pipeline.run()
    return sorted((issue.name, str(issue.segment), str(issue.feature),
                   round(abs(float(issue.measure_value)), 9) if issue.measure_value == issue.measure_value else None)
                  for issue in pipeline.get_issues_output())


@pytest.mark.parametrize("form", ["text", "category"])
def test_tree_segments_of_a_text_or_category_protected_attribute(form, protected_form_pipeline):
    # the proxy trees measure the features against the protected attribute:
    # text or category values give what its 0/1 form gives
    found = tree_found_issues(form, protected_form_pipeline)
    assert any(name == "proxy_issue" and feature == "leak" for name, _, feature, _ in found)
    assert found == tree_found_issues("numbers", protected_form_pipeline)

