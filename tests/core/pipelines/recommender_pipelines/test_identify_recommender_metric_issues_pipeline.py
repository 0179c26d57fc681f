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
    assert tested == {f"{name}_{side}_threshold" for name in pipeline.store.metrics for side in ("below", "above")}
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
    pipeline = run({**flags, "metric_filter": ["mae"]})
    assert {a.name for a in pipeline.get_aggregate_issues()} == aggregates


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
