"""Concept-drift root-cause pipeline: construction, the trees it grows
(recorded), labels and aggregates per measure and bound, and the real search
on identical data and on data whose relation flips in one segment."""
import logging
import pathlib
import re
import sys

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.measures import CONCEPT_DRIFT_MEASURES
from zorq_quorvel.core.pipelines import identify_rca_concept_drift_pipeline as module
from zorq_quorvel.core.pipelines.identify_rca_concept_drift_pipeline import (
    IdentifyConceptDriftIssuesRCA, RCAConceptDriftSegmentsStep)
from zorq_quorvel.core.pipelines.pipeline import PipelineState

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from run_trees import assert_frames_kept_and_arrays_made_when_read, recording  # noqa: E402

TAG = "RCAConceptDriftSegmentsStep - find measures below or below a threshold"


def kl_divergence():
    pass


def earth_mover_distance():
    pass


def concept_frame(rows=1234, seed=0, flipped=False, target_name="y"):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"a": rng.normal(size=rows), "g": rng.choice(["u", "v", "w"], rows),
                         "b": rng.uniform(0, 10, rows)})
    relation = data["a"] > 0
    if flipped:
        relation = np.where(data["g"] == "w", ~relation, relation)
    data[target_name] = np.asarray(relation).astype(int)
    return data


def dataset(frame, label="y"):
    return SimpleDatasetBuilder.dataset(features=frame, label=label, train_valid_test_splits=(0.6, 0.2, 0.2))


@pytest.fixture
def pair():
    return dataset(concept_frame(seed=0)), dataset(concept_frame(seed=1))


@pytest.fixture
def tree(monkeypatch, recording_tree):
    def install(plan=None, default=None):
        cls = recording_tree(plan, default)
        monkeypatch.setattr(module, "ZorqConceptDriftDecisionTree", cls)
        return cls
    return install


def test_default_construction_and_the_trees_keywords(pair, tree):
    trees = tree()
    base, _ = pair
    comparison = dataset(concept_frame(seed=1, target_name="label"), label="label")
    pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                             drift_measures=[kl_divergence], features=["a", "b"])
    assert re.fullmatch(r"IdentifyConceptDriftPipeline0\d{3}", pipeline.name) and pipeline.min_segment_size == 25
    pipeline.run()
    first, second = trees.made
    assert first.kwargs["x"] is second.kwargs["x"] and first.kwargs["y"] is second.kwargs["y"]
    assert list(first.kwargs["y"].columns) == ["a", "g", "b", "y"]  # named after the base's target
    assert np.array_equal(first.kwargs["y"]["y"].to_numpy(), comparison.target.to_numpy())
    keywords = {k: v for k, v in first.kwargs.items() if k not in ("x", "y")}
    assert keywords == {"categorical": base.categorical_features, "continuous": base.continuous_features,
                        "score_feature": "a", "target_feature": "y", "threshold": 0.5, "min_samples": 25,
                        "measure": kl_divergence, "maximize": False, "find_most_granular": False, "max_depth": 5,
                        "max_tree_depth": 5}
    assert [a.name for a in pipeline.aggregate_issues] == ["concept_drift_RCA_below_threshold"]


@pytest.mark.parametrize("extra, attribute, expected", [
    (dict(min_segment_size=0), "min_segment_size", 0), (dict(min_segment_size=7), "min_segment_size", 7),
    (dict(name="mine"), "name", "mine"),
])
def test_settings(pair, extra, attribute, expected):
    base, comparison = pair
    pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, **extra)
    assert getattr(pipeline, attribute) == expected
    step = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, max_tree_depth=3).steps[0]
    assert step.max_tree_depth == 3 and list(step.features) == ["a", "g", "b"]


@pytest.mark.parametrize("arguments, error, message", [
    (dict(comparison_dataset=None), ValueError,
     "A RCAConceptDriftSegmentsStep object needs base and comparison dataset object to read data from."),
    (dict(ignore_lower_threshold=True, ignore_upper_threshold=True), ValueError, "Both thresholds cannot be ignored."),
    (dict(features=["a"], drift_measures_list=[]), TypeError, "multiple values for keyword argument"),
])
def test_construction_errors(pair, arguments, error, message):
    base, comparison = pair
    with pytest.raises(error, match=re.escape(message)):
        IdentifyConceptDriftIssuesRCA(**{"base_dataset": base, "comparison_dataset": comparison, **arguments})


def test_empty_features_and_measures(pair, tree, caplog):
    trees = tree()
    base, comparison = pair
    nothing = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, features=[],
                                            drift_measures=[kl_divergence])
    nothing.run()
    assert nothing.store.tags == [TAG] and nothing.aggregate_issues == []
    no_measures = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, features=["a", "b"],
                                                drift_measures=[])
    with caplog.at_level(logging.INFO):
        no_measures.run()
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("RCA concept")]
    assert lines == ["RCA concept drift scan for feature a", "RCA concept drift scan for feature b"]
    assert trees.made == [] and no_measures.segments == []


def test_labels_and_one_aggregate_per_measure_and_bound(pair, tree):
    tree({("kl_divergence", "a", False): {"all": 0.6, "r": 0.1},
          ("kl_divergence", "a", True): {"all": 0.6, "s": 1.5},
          ("kl_divergence", "b", False): {"all": 0.6, "s": 0.2},
          ("earth_mover_distance", "b", True): {"all": 0.6, "r": 0.3}}, default={"all": 0.6})
    base, comparison = pair
    pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, features=["a", "b"],
                                             drift_measures=[kl_divergence, earth_mover_distance],
                                             ignore_upper_threshold=False,
                                             threshold_lookup={"earth_mover_distance": (0.1, 0.2)})
    pipeline.run()
    assert [(s.name, s.business_rule) for s in pipeline.segments] == [(0, "all"), (1, "r"), (2, "s")]
    below, above = "concept_drift_RCA_below_threshold", "concept_drift_RCA_above_threshold"
    kl, emd = (kl_divergence, (0.5, 1.0)), (earth_mover_distance, (0.1, 0.2))
    assert [(i.name, i.feature, i.segment, (i.measure, i.threshold)) for i in pipeline.issues] == [
        (below, "a", 1, kl), (above, "a", 2, kl), (above, "a", 0, emd), (below, "b", 2, kl), (above, "b", 0, emd),
        (above, "b", 1, emd)]
    aggregates = [(a.name, a.measure, a.threshold) for a in pipeline.aggregate_issues]
    assert aggregates == [("concept_drift_RCA_below_threshold", kl_divergence, (0.5, 1.0)),
                          ("concept_drift_RCA_above_threshold", kl_divergence, (0.5, 1.0)),
                          ("concept_drift_RCA_below_threshold", earth_mover_distance, (0.1, 0.2)),
                          ("concept_drift_RCA_above_threshold", earth_mover_distance, (0.1, 0.2))]
    below_kl = pipeline.aggregate_issues[0]
    assert (below_kl.total_issues_tested, below_kl.issues_found, below_kl.features) == (4, 2, {"a", "b"})
    above_kl = pipeline.aggregate_issues[1]
    assert (above_kl.total_issues_tested, above_kl.issues_found, above_kl.segments) == (3, 1, {2})


def test_extra_keywords_reach_the_tree_and_a_repeated_one_fails(pair, tree):
    trees = tree()
    base, comparison = pair
    IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, features=["a"],
                                  drift_measures=[kl_divergence], encoders={"g": 1}, number_of_bins=4).run()
    assert trees.made[0].kwargs["number_of_bins"] == 4 and trees.made[0].kwargs["encoders"] == {"g": 1}
    for repeated in ("target_feature", "max_depth"):
        pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, features=["a"],
                                                 drift_measures=[kl_divergence], **{repeated: 1})
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{repeated}'"):
            pipeline.run()
        assert pipeline.state == PipelineState.FAILED


def test_the_storage_limit_and_a_second_run(pair, tree):
    tree(default={"all": 0.1, **{f"r{i}": 0.1 for i in range(7)}})
    base, comparison = pair
    pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, features=["a"],
                                             drift_measures=[kl_divergence], issue_storage_limit=5)
    pipeline.run()
    pipeline.run()
    assert len(pipeline.issues) == 5 and pipeline.aggregate_issues[0].issues_found == 8
    assert pipeline.store.tags == [TAG, TAG] and [s.name for s in pipeline.segments] == list(range(8))


def test_real_trees_report_a_flipped_relation_and_nothing_on_identical_data():
    measures = [m for m in CONCEPT_DRIFT_MEASURES if m.__name__ == "jensen_shannon_distance"]
    frame = concept_frame(seed=2)
    same = IdentifyConceptDriftIssuesRCA(base_dataset=dataset(frame), comparison_dataset=dataset(frame.copy()),
                                         features=["a"], drift_measures=measures, threshold_lower=0.0,
                                         threshold_upper=0.2, ignore_lower_threshold=True,
                                         ignore_upper_threshold=False)
    same.run()
    assert same.state == PipelineState.COMPLETE and same.issues == []
    flipped = IdentifyConceptDriftIssuesRCA(base_dataset=dataset(concept_frame(seed=2)),
                                            comparison_dataset=dataset(concept_frame(seed=3, flipped=True)),
                                            features=["a"], drift_measures=measures, threshold_lower=0.0,
                                            threshold_upper=0.2, ignore_lower_threshold=True,
                                            ignore_upper_threshold=False, find_most_granular=True,
                                            max_tree_depth=2)
    flipped.run()
    segments = {s.name: s.business_rule for s in flipped.segments}
    found = {segments[i.segment]: i.measure_value for i in flipped.issues}
    assert found and all(value > 0.2 for value in found.values())
    assert any(re.fullmatch(r'`g`\s+==\s+"w"', rule) for rule in found)


class ReadingTheArrays(module.ZorqConceptDriftDecisionTree):
    """A concept-drift tree that reads its public arrays x and y as soon as
    it is made, as a caller's subclass may: its search reads their columns
    then, not the frames'."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.read = (self.x, self.y)


def test_the_trees_of_a_run_read_its_frames_by_column_and_give_their_arrays_when_asked(monkeypatch):
    """A run's concept-drift trees keep its frames, not arrays of their
    values: each tree's x and y are made when first read, equal to the
    frames' to_numpy() (objects: the frames mix text, floats and whole
    numbers), and kept; trees that read those arrays from the start find
    the same segments, rows and measures."""
    made = []

    def found(tree):
        monkeypatch.setattr(module, "ZorqConceptDriftDecisionTree", tree)
        base = concept_frame(900, seed=4).assign(k=lambda f: (f["b"] // 2).astype(int))
        comparison = concept_frame(900, seed=5, flipped=True).assign(k=lambda f: (f["b"] // 2).astype(int))
        pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=dataset(base), comparison_dataset=dataset(comparison),
                                                 features=["a", "k"], drift_measures=CONCEPT_DRIFT_MEASURES[:2],
                                                 threshold_lower=0.0, threshold_upper=0.05,
                                                 ignore_lower_threshold=True, ignore_upper_threshold=False,
                                                 min_segment_size=40, max_tree_depth=3)
        pipeline.run()
        return (sorted((s.business_rule, s.number_of_samples, tuple(sorted(s.tags))) for s in pipeline.segments),
                sorted((i.name, i.feature, i.segment, float(i.measure_value)) for i in pipeline.issues))

    by_column = found(recording(module.ZorqConceptDriftDecisionTree, made))
    assert len(made) > 1 and len(by_column[0]) > 1 and len(by_column[1]) > 0
    assert_frames_kept_and_arrays_made_when_read(made)
    assert by_column == found(ReadingTheArrays)
