import json
import math

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.pipelines.steps import ProfilerStep

from .conftest import BiasTestPipeline


class Frames:
    """A dataset's training features, the one thing the profiler reads of it."""

    def __init__(self, frame, training=True):
        empty = frame.iloc[:0]
        self.features_training = frame if training else empty
        self.features_validation = empty if training else frame
        self.number_of_training_samples = len(frame) if training else 0
        self.feature_names = list(frame.columns)


def run(frame, masks, metrics, step=None, training=True):
    pipe = BiasTestPipeline()
    pipe.store.dataset = Frames(frame, training)
    pipe.store.segment_masks = masks
    pipe.store.segment_bias_metrics = metrics
    step = step or ProfilerStep(group_threshold=1)
    step.execute(pipe.log, pipe)
    return pipe.store


def test_worked_indexes_and_labels():
    # whole mean 3.0; segment a has mean 1.0, segment b mean -1.0
    frame = pd.DataFrame({"f": [1.0, 1.0, -1.0, -1.0, 15.0]})
    masks = {"a": np.array([1, 1, 0, 0, 0], bool), "b": np.array([0, 0, 1, 1, 0], bool)}
    store = run(frame, masks, {"a": 0.2, "b": 0.21})
    table = store.profiler_dataframe_clean.set_index("segment")
    assert table.loc["a", "feature_segment_index"] == 33 and table.loc["a", "feature_index_ranking"] == 67
    assert table.loc["b", "feature_segment_index"] == -33 and table.loc["b", "feature_index_ranking"] == 133
    assert list(table["comparison_with_average"]) == ["below_average", "below_average"]
    assert table.loc["a", "limited_features_issue"] == "no_issue"
    assert table.loc["b", "limited_features_issue"] == "limited_features_issue"
    assert list(store.profiler_dataframe_clean.columns) == [
        "segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
        "feature_index_ranking", "comparison_with_average", "group_volume", "rank_index", "equal_opp_diff",
        "limited_features_issue",
    ]


@pytest.mark.parametrize(
    "segment_mean, whole, expected_index, label",
    [
        (6.5, 5.0, 130, "above_average"),
        (6.0, 5.0, 120, "within_avg_interval"),
        (4.0, 5.0, 80, "within_avg_interval"),
        (0.5, 0.0, 600, "above_average"),
        (0.0, 0.0, 100, "within_avg_interval"),
    ],
)
def test_index_band_and_zero_divisor(segment_mean, whole, expected_index, label):
    step = ProfilerStep(descriptive_metric=lambda values: segment_mean if len(values) == 1 else whole, group_threshold=1)
    store = run(pd.DataFrame({"f": [1.0, 2.0]}), {"s": np.array([True, False])}, {"s": 0.0}, step)
    row = store.profiler_dataframe_clean.iloc[0]
    assert (row["feature_segment_index"], row["comparison_with_average"]) == (expected_index, label)


def test_index_of_121_and_79_leave_the_band():
    for statistic, label in ((1.21, "above_average"), (0.79, "below_average")):
        step = ProfilerStep(descriptive_metric=lambda values, s=statistic: s if len(values) == 1 else 1.0, group_threshold=1)
        store = run(pd.DataFrame({"f": [1.0, 2.0]}), {"s": np.array([True, False])}, {"s": 0.0}, step)
        assert store.profiler_dataframe_clean.iloc[0]["comparison_with_average"] == label


def test_group_threshold_top_five_ranks_and_texts():
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({f"f{i}": rng.uniform(1.0, 2.0, 1000) * (i + 1) for i in range(8)})
    big = np.ones(1000, bool)
    big[:400] = False
    small = np.zeros(1000, bool)
    small[:10] = True
    masks = {"big": big, "small": small}
    step = ProfilerStep(group_threshold=600)
    store = run(frame, masks, {"big": 0.5, "small": 0.1, "nomask": 0.9}, step)
    clean = store.profiler_dataframe_clean
    assert set(clean["segment"]) == {"big"} and len(clean) == 8
    top5 = store.profiler_dataframe_top5
    assert list(top5.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                  "comparison_with_average", "group_volume"]
    assert len(top5) == 5
    records = json.loads(store.profiler_json_top5)
    assert [r["rank_index"] for r in records] == sorted(r["rank_index"] for r in records)
    assert {"feature_all_statistic", "feature_index_ranking", "rank_index", "equal_opp_diff", "limited_features_issue"} <= set(records[0])
    split = json.loads(store.profiler_json)
    assert set(split) == {"columns", "index", "data"} and len(split["data"]) == 8
    assert clean["rank_index"].between(1, 8).all()
    assert store.thresholds == [
        ("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
        ("ProfilerStep", "limited_features_threshold", 0.2), ("ProfilerStep", "group_threshold", 600),
    ]


def test_segment_volume_at_the_default_threshold_and_validation_rows():
    frame = pd.DataFrame({"f": np.arange(2000.0)})
    masks = {"at": np.arange(2000) < 1000, "below": np.arange(2000) >= 1001}
    store = run(frame, masks, {"at": 0.0, "below": 0.0}, ProfilerStep(), training=False)
    assert set(store.profiler_dataframe_clean["segment"]) == {"at"}
    assert set(store.profiler_dataframe_top5["segment"]) == {"at"}
    assert {row[0] for row in json.loads(store.profiler_json)["data"]} == {"at"}
    assert {row["segment"] for row in json.loads(store.profiler_json_top5)} == {"at"}


def test_missing_difference_gives_no_issue_and_entropy_failures_are_listed():
    frame = pd.DataFrame({"f": [1.0, -2.0, 3.0, 4.0]})
    masks = {"a": np.array([1, 1, 0, 0], bool), "b": np.array([0, 0, 1, 1], bool)}
    store = run(frame, masks, {"b": 0.5})
    table = store.profiler_dataframe_clean.set_index("segment")
    assert math.isnan(table.loc["a", "equal_opp_diff"]) and table.loc["a", "limited_features_issue"] == "no_issue"
    # scipy's entropy of values with a negative entry is not a number but does not raise
    assert not hasattr(store, "entropy_segment_failed")

    pipe = BiasTestPipeline()
    pipe.store.entropy_segment_failed = ["earlier"]
    pipe.store.dataset = Frames(pd.DataFrame({"f": [1.0, 2.0]}))
    pipe.store.segment_masks = {"a": np.array([True, True])}
    pipe.store.segment_bias_metrics = {"a": 0.0}
    ProfilerStep(group_threshold=1).execute(pipe.log, pipe)
    assert pipe.store.entropy_segment_failed == ["earlier"]


def test_entropy_failure_lists_pairs():
    # entropy of text values raises; the statistic is taken by a metric that accepts them
    frame_obj = pd.DataFrame({"f": ["x", "y", "z"], "g": [1.0, 1.0, 1.0]}, dtype=object)
    step = ProfilerStep(descriptive_metric=lambda values: 1.0, group_threshold=1)
    store = run(frame_obj, {"s": np.array([True, True, False])}, {"s": 0.0}, step)
    assert store.entropy_segment_failed == [("s", "f"), ("s", "g")]
    assert store.relative_entropy_segment_failed == [("s", "f"), ("s", "g")]


def test_equal_largest_rankings_share_a_rank():
    # f and g both deviate by 30 from the whole data, h by 10
    statistics = {("f", 1): 1.3, ("g", 1): 0.7, ("h", 1): 1.1}
    frame = pd.DataFrame({"f": [1.0, 9.0], "g": [2.0, 9.0], "h": [3.0, 9.0]})
    lookup = {1.0: "f", 2.0: "g", 3.0: "h"}
    step = ProfilerStep(
        descriptive_metric=lambda values: statistics[(lookup[values[0]], 1)] if len(values) == 1 else 1.0,
        group_threshold=1,
    )
    store = run(frame, {"s": np.array([True, False])}, {"s": 0.0}, step)
    ranks = store.profiler_dataframe_clean.set_index("feature_name")["rank_index"]
    assert (ranks["f"], ranks["g"], ranks["h"]) == (1.5, 1.5, 3.0)
    assert list(store.profiler_dataframe_top5["feature_name"]) in (["f", "g", "h"], ["g", "f", "h"])


def test_missing_entries_and_metric_errors_propagate():
    pipe = BiasTestPipeline()
    with pytest.raises(AttributeError):
        ProfilerStep().execute(pipe.log, pipe)
    assert len(pipe.store.thresholds) == 4
    with pytest.raises(ValueError):
        run(pd.DataFrame({"f": [1.0, np.nan]}), {"s": np.array([True, True])}, {"s": 0.0})
    assert pipelines.ProfilerStep is ProfilerStep
