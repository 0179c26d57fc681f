"""The recommender accuracy metric scan: metrics of the data given, intervals
and ignore flags, and the snapshot scan it serves."""
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from zorq_quorvel.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY
from zorq_quorvel.core.pipelines.recommender_pipelines import RecommenderAccuracyMetricsScanPipeline
from zorq_quorvel.core.pipelines.recommender_pipelines import __all__ as package_all
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import RecommenderSnapshotManager

TEST_SPLIT = {"concept_drift", "prediction_drift", "reconstruction_loss"}
NAMES = [metric.__name__ for metric in RECOMMENDER_METRICS_REGISTRY]


def scores(users=30, items=8, seed=0):
    rng = np.random.default_rng(seed)
    rows = [(f"u{u}", f"i{i}") for u in range(users) for i in rng.choice(items, 4, replace=False)]
    frame = pd.DataFrame(rows, columns=["user_id", "item_id"])
    frame["recommendation_score"] = rng.uniform(1, 5, len(frame)).round(1)
    frame["engagement_score"] = rng.integers(1, 6, len(frame))
    return frame


def metadata(items=8):
    return pd.DataFrame({"item_id": [f"i{i}" for i in range(items)], "a": np.arange(items) % 2,
                         "b": np.arange(items) % 3})


def recommender():
    return PandasRecommenderDataset(scores(), metadata())


def run(metric_kwargs=None, **arguments):
    pipeline = RecommenderAccuracyMetricsScanPipeline(recommender(), metric_kwargs=metric_kwargs, record_to_db=False,
                                                      **arguments)
    pipeline.run()
    return pipeline


def test_a_plain_scan_completes_without_the_metrics_of_a_test_split():
    pipeline = run()
    assert list(pipeline.store.metrics) == [name for name in NAMES if name not in TEST_SPLIT]
    (segment,) = pipeline.get_segments()
    assert segment.name == "all" and segment.tags == set(NAMES)
    tested = {a.name for a in pipeline.get_aggregate_issues()}
    # the errors are tested above only
    assert tested == {f"{name}_{side}_threshold" for name in pipeline.store.metrics for side in ("below", "above")
                      if not (name in ("mae", "rmse") and side == "below")}
    summary = pipeline.get_issues_summary()
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"]
    assert len(summary) == len(pipeline.get_issues_output())
    assert pipeline.store.tags == ["scan recommender accuracy metrics pipeline"] and package_all == [
        "RecommenderAccuracyMetricsScanPipeline"]


def test_a_test_split_brings_its_metrics_back():
    later = scores(seed=1)
    pipeline = run({"pred_test": later, "metric_filter": ["prediction_drift", "concept_drift", "mae"]})
    assert list(pipeline.store.metrics) == ["mae", "prediction_drift"]
    both = run({"pred_test": later, "label_test": later, "metric_filter": ["concept_drift"]})
    assert list(both.store.metrics) == ["concept_drift"]


@pytest.mark.parametrize("flags, aggregates", [
    ({"ignore_upper_threshold": True}, {"mae_below_threshold"}),
    ({"ignore_lower_threshold": True}, {"mae_above_threshold"}),
    ({"ignore_lower_threshold": False, "ignore_upper_threshold": True}, {"mae_below_threshold"}),
])
def test_a_missing_flag_is_false(flags, aggregates):
    pipeline = run({**flags, "metric_filter": ["mae"], "threshold_interval": (0.5, 1.0)})
    assert {a.name for a in pipeline.get_aggregate_issues()} == aggregates


def perfect(frame):
    frame = frame.copy()
    frame["recommendation_score"] = frame["engagement_score"].astype(float)
    return frame


def test_the_error_metrics_flag_high_values_only():
    # a recommender whose scores equal the engagement: no error at all
    exact = RecommenderAccuracyMetricsScanPipeline(PandasRecommenderDataset(perfect(scores()), metadata()),
                                                   metric_kwargs={"metric_filter": ["mae", "rmse", "ndcg"]},
                                                   record_to_db=False)
    exact.run()
    assert exact.store.metrics["mae"] == 0.0 and exact.store.metrics["rmse"] == 0.0
    assert exact.get_issues_output() == []
    tested = {a.name: tuple(a.threshold) for a in exact.get_aggregate_issues()}
    assert tested == {"mae_above_threshold": (0.0, 1.0), "rmse_above_threshold": (0.0, 1.0),
                      "ndcg_below_threshold": (0.5, 1.0), "ndcg_above_threshold": (0.5, 1.0)}
    # random scores on a 1-5 scale are off by more than a point on average
    noisy = run({"metric_filter": ["mae", "rmse"]})
    assert sorted(issue.name for issue in noisy.get_issues_output()) == ["mae_above_threshold",
                                                                       "rmse_above_threshold"]


def test_construction_checks():
    with pytest.raises(ValueError, match="^Both the upper and lower threshold cannot be ignored.$"):
        RecommenderAccuracyMetricsScanPipeline(recommender(), metric_kwargs={"ignore_lower_threshold": True,
                                                                            "ignore_upper_threshold": True})
    with pytest.raises(ValueError, match="^A RecommenderAccuracyMetricsScanPipeline object needs a Dataset object"):
        RecommenderAccuracyMetricsScanPipeline(None)
    with pytest.raises(TypeError, match="store"):
        RecommenderAccuracyMetricsScanPipeline(recommender(), store=None)
    clash = RecommenderAccuracyMetricsScanPipeline(recommender(), metric_kwargs={"pred": 1}, record_to_db=False)
    with pytest.raises(TypeError, match="pred"):
        clash.run()


def test_intervals_per_metric_and_the_storage_limit():
    plain = run({"metric_filter": ["mae", "rmse"]})
    mae = plain.store.metrics["mae"]
    # a value equal to a bound is inside; another metric keeps the step's interval
    inside = run({"metric_filter": ["mae", "rmse"], "metric_thresholds": {"mae": (0.0, mae)},
                  "threshold_interval": (0.0, 100.0)})
    assert inside.get_issues_output() == []
    outside = run({"metric_filter": ["mae"], "metric_thresholds": {"mae": (0.0, mae / 2)}}, issue_storage_limit=0)
    assert outside.get_issues_output() == []
    assert outside.get_issues_summary().to_dict("records") == [
        {"issue": "mae_above_threshold", "feature": None, "metric": "mae", "segment": ["all"]}]
    counts = {a.name: (a.total_issues_tested, a.issues_found) for a in outside.get_aggregate_issues()}
    assert counts == {"mae_below_threshold": (1, 0), "mae_above_threshold": (1, 1)}
    empty = run({"metric_filter": []})
    assert empty.store.metrics == {} and empty.get_aggregate_issues() == [] and empty.get_issues_summary().empty


def test_snapshot_scan_end_to_end(session):
    snapshot = RecommenderSnapshotManager(Project("recommender")).create(name="r", dataset=recommender())
    segments, issues, aggregates = snapshot.scan_accuracy_metrics(metric_filter=["mae", "rmse"],
                                                                  threshold_interval=(0.0, 0.01))
    assert list(segments["name"]) == ["all"]
    assert sorted(issues["name"]) == ["mae_above_threshold", "rmse_above_threshold"]
    assert len(aggregates) == 4 and not math.isnan(issues["metric_value"].iloc[0])


# ---------------------------------------------------------------- scores in [0, 1]

def engagement(users=40, items=15, seed=0):
    """0/1 engagement and predicted scores in [0, 1] that follow it."""
    rng = np.random.default_rng(seed)
    rows = [(f"u{u}", f"i{i}") for u in range(users) for i in rng.choice(items, 6, replace=False)]
    frame = pd.DataFrame(rows, columns=["user_id", "item_id"])
    engaged = rng.integers(0, 2, len(frame))
    frame["recommendation_score"] = np.clip(engaged * 0.6 + rng.uniform(0, 0.5, len(frame)), 0, 1)
    frame["engagement_score"] = engaged
    return PandasRecommenderDataset(frame, metadata(items))


RELEVANCE = ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k"]


def test_scores_below_the_relevance_threshold_are_named_in_a_warning(session, caplog):
    dataset = engagement()
    snapshot = RecommenderSnapshotManager(Project("recommender")).create(name="r", dataset=dataset)
    with caplog.at_level("WARNING"):
        snapshot.scan_accuracy_metrics(metric_filter=RELEVANCE)
    warned = [record.getMessage() for record in caplog.records if record.levelname == "WARNING"]
    assert warned == [
        "scan_accuracy_metrics(): no recommendation score reaches the relevance threshold 4.0 (the recommendation "
        f"scores range from {dataset.recommendation_scores['recommendation_score'].min():.4g} to 1), so precision, "
        "recall_score, f1_score, map_at_k, mar_at_k find no relevant item. Pass relevance_threshold= on the "
        "scores' scale (such as 0.5 for scores in [0, 1]).",
        "scan_accuracy_metrics(): no engagement score reaches the relevance threshold 4.0 (the engagement scores "
        "range from 0 to 1), so precision, recall_score, f1_score, map_at_k, mar_at_k find no relevant item. Pass "
        "relevance_threshold= on the scores' scale (such as 0.5 for scores in [0, 1]).",
    ]
    caplog.clear()
    # on the scores' scale the metrics have the values of direct calls, and nothing is warned
    pipeline = run_on(dataset, {"relevance_threshold": 0.5})
    assert [r for r in caplog.records if r.levelname == "WARNING"] == []
    pred, label = dataset.recommendation_scores, dataset.engagement_scores
    for metric in RECOMMENDER_METRICS_REGISTRY:
        if metric.__name__ in RELEVANCE:
            assert pipeline.store.metrics[metric.__name__] == pytest.approx(metric(pred=pred, label=label).value)
    # the step's default on a 1-5 scale warns of nothing
    caplog.clear()
    run()
    assert [r for r in caplog.records if r.levelname == "WARNING"] == []


def run_on(dataset, metric_kwargs):
    pipeline = RecommenderAccuracyMetricsScanPipeline(dataset, metric_kwargs=metric_kwargs, record_to_db=False)
    pipeline.run()
    return pipeline


@pytest.mark.parametrize("dataset", [engagement, recommender], ids=["scores in [0, 1]", "ratings 1-5"])
def test_the_scans_coverage_is_the_metrics_value(dataset):
    from zorq_quorvel.core.metrics.recommender import coverage

    data = dataset()
    assert run_on(data, {}).store.metrics["coverage"] == coverage(pred=data.recommendation_scores).value
    # a relevance threshold the caller passes reaches coverage too
    passed = run_on(data, {"relevance_threshold": 0.7}).store.metrics["coverage"]
    assert passed == coverage(pred=data.recommendation_scores, relevance_threshold=0.7).value


def test_help_names_the_threshold_and_the_metric_parameters():
    from zorq_quorvel.core.metrics.recommender import map_at_k
    from zorq_quorvel.core.snapshots import RecommenderSnapshot

    text = RecommenderSnapshot.scan_accuracy_metrics.__doc__
    for parameter in ("relevance_threshold=4.0", "k=3", "metric_filter=None", "threshold_interval=None",
                      "metric_thresholds=None", "ignore_lower_threshold=False", "pred_test=None", "coverage()"):
        assert parameter in text
    assert "left out of the\nmean (not counted as 0)" in map_at_k.__doc__
