"""The bias-source pipeline and the three leakage pipelines: what they build,
the store they choose, the model they hand to their steps and what they
leave behind after a run."""
import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core import measures
from zorq_quorvel.core.metrics.accuracy import accuracy, true_pos_rate
from zorq_quorvel.core.models import DefaultRandomForestClassifier
from zorq_quorvel.core.pipelines import (DataPipeline, DebiasPipeline, IdentifyBiasSources,
                                         IdentifyDemographicLeakagePipeline, IdentifyLeakagePipeline,
                                         IdentifyTargetLeakagePipeline)
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.pipeline_steps import (DemographicCustomMetricLeakageStep,
                                                        TargetCustomMetricLeakageStep)
from zorq_quorvel.core.pipelines.steps import (DemographicLeakageStep, FitSegmentStep, GetGroupLabelStep,
                                               ProfilerStep, ProtectedStatsStep, RankBiasedSegmentsStep,
                                               TargetLeakageStep)
from zorq_quorvel.core.store import Store

WARNING = "Warning: potential data leak. You are evaluating a fitted model."


def kinds(pipeline):
    return [type(step) for step in pipeline.steps]


def test_bias_sources_defaults(caplog):
    with caplog.at_level(logging.WARNING):
        pipeline = IdentifyBiasSources(record_to_db=False)
    assert kinds(pipeline) == [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep,
                               ProtectedStatsStep]
    assert isinstance(pipeline.model, DefaultRandomForestClassifier) and pipeline.steps[1].model is pipeline.model
    assert (pipeline.fit_metrics, pipeline.bias_metric) == ([accuracy], true_pos_rate)
    assert pipeline.steps[0].group_def == ["unsupervised", "feature_level"]
    store = pipeline.store
    assert (store.computed_metrics, store.protected_metrics, store.diff_metrics) == ({}, {}, {})
    assert pipeline.thresholds == {"proxy_issue": (0.0, 0.5), "correlation_issue": (0.0, 0.2),
                                   "skew_threshold": (0.0, 0.2), "limited_features_threshold": (0.0, 0.2),
                                   "sampling_threshold": (0.8, 1.0)}
    assert type(pipeline).TYPE == "identify" and pipeline.get_algorithm_class_name() is None
    assert WARNING not in caplog.text
    assert pipeline.auto_debias() is None


def test_bias_sources_arguments_reach_their_steps(caplog, score_model):
    def other(x, y):
        return measures.Measure("other", 0.0)

    with caplog.at_level(logging.WARNING):
        pipeline = IdentifyBiasSources(identify_model=score_model, fit_metrics=[], cutoff=0.25, random_seed=7,
                                       min_cluster_size=50, continuous_continuous_measure=other,
                                       categorical_categorical_measure=other, record_to_db=False)
    assert WARNING in caplog.text
    fit, rank, profiler, stats = pipeline.steps[1:]
    assert fit.model is score_model and pipeline.fit_metrics == [accuracy]
    assert (rank.cutoff, pipeline.random_seed, profiler.group_threshold, stats.group_threshold) == (0.25, 7, 1000, 50)
    # the measures the caller chose are the protected-statistics step's
    assert stats.continuous_continuous_measure is other and stats.categorical_categorical_measure is other
    assert stats.binary_continuous_measure is measures.pointbiserial
    given = [RankBiasedSegmentsStep()]
    assert IdentifyBiasSources(steps=given, record_to_db=False).steps is given


def test_store_choice_and_seeded_maps(bias_data, params, score_model):
    data = DataPipeline(dataset=bias_data, bias_params=params, model=score_model, record_to_db=False)
    data.store.computed_metrics = {"kept": 1}
    pipeline = IdentifyBiasSources(pipeline=data, record_to_db=False)
    assert pipeline.store is not data.store and pipeline.get_dataset() is bias_data
    assert pipeline.store.computed_metrics == {"kept": 1} and "computed_metrics" not in vars(pipeline.store)
    assert pipeline.get_debias_params_by_key("privileged") == 1
    assert pipeline.get_debias_params_by_key("no_such_field") is None
    assert pipeline.get_debias_params_all() is params
    given = Store()
    assert IdentifyBiasSources(pipeline=data, store=given, record_to_db=False).store is given
    with pytest.raises(AttributeError, match="issues_summary"):
        pipeline.get_issues()
    with pytest.raises(TypeError, match="parent_pipeline"):
        IdentifyBiasSources(pipeline=data, parent_pipeline=data, record_to_db=False)


def test_a_debias_phase_measures_the_parent_model(kit, params):
    dataset = kit.random_dataset(sizes=(300, 120, 20))
    model = kit.ScoreModel()
    data = DataPipeline(dataset=dataset, bias_params=params, model=model, record_to_db=False)
    data.run()
    own = kit.ScoreModel()
    identify = IdentifyBiasSources(identify_model=own, nr_groups=3, group_def=["unsupervised"], min_cluster_size=10,
                                   record_to_db=False)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=identify, record_to_db=False)
    before = model.predictions
    debias.run()
    assert identify.model is model and identify.steps[1].model is model and own.predictions == 0
    assert model.predictions > before
    assert identify.store is debias.store
    assert identify.get_issues() is debias.store.issues_summary
    assert identify.get_profile() is debias.store.profiler_dataframe_top5
    assert {segment.name for segment in identify.get_segments()} >= {0, 1, 2}
    assert identify.get_algorithm_class_name() == debias.get_algorithm_class_name()


def test_from_debias_pipeline_reads_the_latest_repair(bias_data, params, score_model):
    data = DataPipeline(dataset=bias_data, bias_params=params, model=score_model, record_to_db=False)
    debias = DebiasPipeline(data_pipeline=data, identify_pipeline=IdentifyBiasSources(record_to_db=False),
                            record_to_db=False)
    first, second = object(), object()
    debias.store.repaired_datasets = [first, second]
    one = IdentifyBiasSources.from_debias_pipeline(debias, record_to_db=False)
    two = IdentifyBiasSources.from_debias_pipeline(debias, record_to_db=False)
    assert one.get_dataset() is second and one.get_debias_params_all() is params
    assert one.parent is data and one.model is not two.model
    debias.store.repaired_datasets = []
    with pytest.raises(IndexError):
        IdentifyBiasSources.from_debias_pipeline(debias)


# ------------------------------------------------------------ leakage


def leaking_dataset(kit, rows=400, seed=0):
    """The feature `score` stands in for the target; `age` does not."""
    x, y, p = kit.split_frames(rows, seed)
    x["score"] = y * 2.0 + np.random.default_rng(seed).normal(scale=0.01, size=rows)
    valid = kit.split_frames(40, seed + 1)
    return kit.build_dataset((x, y, p), valid, kit.split_frames(20, seed + 2))


def test_leakage_pipeline_defaults():
    pipeline = IdentifyLeakagePipeline(record_to_db=False)
    label, target, demographic = pipeline.steps
    assert kinds(pipeline) == [GetGroupLabelStep, TargetLeakageStep, DemographicLeakageStep]
    assert (label.group_def, label.nr_groups, label.cluster_labels) == (["cluster_level", "feature_level"], None, None)
    for step in (target, demographic):
        assert (step.issue_metric, step.issue_threshold, step.group_threshold) == (np.corrcoef, 0.9, 1000)
    assert pipeline.issue_metric is np.corrcoef and pipeline.store.tags == ["IdentifyDataLeakage"]
    assert pipeline.store.computed_metrics == {} and type(pipeline).TYPE == "identify-feature-leak"
    assert IdentifyLeakagePipeline(issue_metric=0, record_to_db=False).issue_metric is np.corrcoef


@pytest.mark.parametrize("pipeline_class, step_class, threshold_name, table", [
    (IdentifyTargetLeakagePipeline, TargetCustomMetricLeakageStep, "leak_threshold", "target_leakage_data"),
    (IdentifyDemographicLeakagePipeline, DemographicCustomMetricLeakageStep, "issue_threshold",
     "demographic_leakage_data"),
])
def test_custom_leakage_pipelines(kit, pipeline_class, step_class, threshold_name, table):
    pipeline = pipeline_class(nr_groups=1, group_def=["unsupervised"], group_threshold=10,
                              **{threshold_name: 0.5}, record_to_db=False)
    assert pipeline.steps == [pipeline.label_step, pipeline.leakage_step]
    assert type(pipeline.leakage_step) is step_class and pipeline.leakage_step.issue_threshold == 0.5
    assert pipeline.issue_threshold == 0.5
    pipeline.store.dataset = leaking_dataset(kit)
    pipeline.run()
    assert pipeline.get_issues_all() is getattr(pipeline.store, table)
    (segment,) = pipeline.get_segments()
    assert segment.tags == {pipeline.leakage_step.issue_measure_used.__name__}
    given = pipeline_class(steps=[GetGroupLabelStep(nr_groups=1, group_def=["unsupervised"])], record_to_db=False)
    given.store.dataset = leaking_dataset(kit)
    given.run()
    assert not hasattr(given, "leakage_step") and given.get_segments()[0].tags == set()


def test_target_leakage_finds_the_planted_feature(kit):
    pipeline = IdentifyTargetLeakagePipeline(nr_groups=1, group_def=["unsupervised"], group_threshold=10,
                                             record_to_db=False)
    pipeline.store.dataset = leaking_dataset(kit)
    pipeline.run()
    assert [issue.feature for issue in pipeline.get_issues_output()] == ["score"]
    assert [row.feature_name for row in pipeline.get_issues()] == ["score"]


def test_leakage_pipeline_under_a_parent_with_a_model(kit, params):
    dataset = leaking_dataset(kit)
    model = kit.ScoreModel()
    data = DataPipeline(dataset=dataset, bias_params=params, model=model, record_to_db=False)
    with_model = type("Holder", (), {"model": None})()
    leakage = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], group_threshold=10,
                                      steps=None, record_to_db=False)
    leakage.steps.append(with_model)
    with_model.execute = lambda log, pipeline: None
    debias = DebiasPipeline(data, steps=[leakage], record_to_db=False)
    debias.run()
    assert leakage.model is model and with_model.model is model
    target_rows, demographic_rows = leakage.get_issues_all()
    assert {row[1] for row in target_rows} == {row[1] for row in demographic_rows} == {"score", "age", "city"}
    assert [issue.feature for issue in leakage.get_issues_output()] == ["score"]
    assert all(segment.tags == {"corrcoef"} for segment in leakage.get_segments())


# A protected attribute held as text, as 0/1 numbers or as a pandas category
# (the protected_form_pipeline fixture): the same people, so the bias-source
# and demographic-leakage pipelines find the same issues whichever form the
# column takes.
def found_issues(pipeline):
    return sorted((issue.name, str(issue.segment), str(issue.feature), round(abs(float(issue.measure_value)), 9)
                   if issue.measure_value == issue.measure_value else None) for issue in pipeline.get_issues_output())


@pytest.fixture(scope="module")
def numeric_protected_results(protected_form_pipeline):
    return protected_form_results(protected_form_pipeline("numbers"))


def protected_form_results(data):
    import warnings

    sources = IdentifyBiasSources(pipeline=data, record_to_db=False)
    leakage = IdentifyDemographicLeakagePipeline(pipeline=data, group_threshold=20, record_to_db=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sources.run()
        leakage.run()
    return sources, leakage


@pytest.mark.parametrize("form", ["text", "numbers", "category"])
def test_protected_values_of_any_form(form, numeric_protected_results, protected_form_pipeline, caplog):
    with caplog.at_level(logging.ERROR):
        sources, leakage = protected_form_results(protected_form_pipeline(form))
    assert not [record for record in caplog.records if record.levelno >= logging.ERROR]
    store = sources.store
    assert not hasattr(store, "failed_fit_segment_labels")
    assert set(store.segment_bias_metrics) == set(store.segment_masks)
    proxies = [issue for issue in sources.get_issues_output() if issue.name == "proxy_issue"]
    assert "leak" in {issue.feature for issue in proxies}
    leaks = [issue for issue in leakage.get_issues_output() if issue.name == "demographic_leakage_issue"]
    assert leaks and {issue.feature for issue in leaks} == {"leak"}
    reference_sources, reference_leakage = numeric_protected_results
    assert found_issues(sources) == found_issues(reference_sources)
    assert found_issues(leakage) == found_issues(reference_leakage)
