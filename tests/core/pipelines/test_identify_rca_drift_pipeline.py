"""Drift root-cause pipelines: common bin edges, the target and feature
drift steps (trees recorded), labels and aggregates per measure and bound,
and the real search on identical and shifted data."""
import logging
import pathlib
import re
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.measures import DRIFT_MEASURES
from zorq_quorvel.core.measures import DriftMeasure as DriftMeasureRecord
from zorq_quorvel.core.pipelines import identify_rca_drift_pipeline as module
from zorq_quorvel.core.pipelines.identify_rca_drift_pipeline import (
    IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA, RCAFeatureDriftSegmentsStep,
    RCATargetDriftSegmentsStep, calculate_breakpoints)
from zorq_quorvel.core.pipelines.pipeline import Pipeline, PipelineState
from zorq_quorvel.core.store import Store

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2]))
from run_trees import assert_frames_kept_and_arrays_made_when_read, recording  # noqa: E402

TARGET_TAG = "RCATargetDriftSegmentsStep - segments with target drift above/below a threshold."
FEATURE_TAG = "RCADriftSegmentsStep - find measures below or below a threshold"


def psi():
    pass


def jensen_shannon():
    pass


def drift_frame(rows=1000, seed=0, shift=0.0, target_name="y", text_target=False):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"a": rng.normal(size=rows), "g": rng.choice(["u", "v", "w"], rows),
                         "b": rng.uniform(0, 10, rows)})
    data["a"] = data["a"] + np.where(data["g"] == "w", shift, 0.0)
    data[target_name] = (data["a"] > 0.5).astype(int)
    if text_target:
        data[target_name] = np.where(data[target_name] == 1, "high", "low")
    return data


def dataset(frame, label="y"):
    return SimpleDatasetBuilder.dataset(features=frame, label=label)


@pytest.fixture
def pair():
    return dataset(drift_frame(seed=0)), dataset(drift_frame(seed=1))


class ColumnStatistics:
    """A dataset as far as the bin edges read one."""

    def __init__(self, samples, std, low, high):
        self.number_of_samples = samples
        self.std, self.low, self.high = std, low, high

    def feature_combined_std(self, other, name):
        return self.std

    def feature_min(self, name):
        return self.low

    def feature_max(self, name):
        return self.high


# ------------------------------------------------------------ bin edges


def scott_width(std, count):
    return 3.49 * std / count ** (1 / 3)


@pytest.mark.parametrize("std, low, high, expected", [
    (0.0, 2.0, 2.0, [2.0, 2.0]),
    (float("nan"), 1.0, 3.0, [1.0, 3.0]),
])
def test_edges_without_spread(std, low, high, expected):
    assert list(calculate_breakpoints(ColumnStatistics(10, std, low, high), ColumnStatistics(10, std, low, high),
                                      "a")) == expected


@pytest.mark.parametrize("bins, edges", [(3.2, 5), (4.0, 5), (1.0, 2)])
def test_edges_cover_the_combined_range_with_bins_no_wider_than_scotts(bins, edges):
    std, count = 1.0, 1000
    width = scott_width(std, count)
    base = ColumnStatistics(600, std, -1.0, bins * width - 1.0)
    comparison = ColumnStatistics(400, std, -0.5, bins * width / 2 - 1.0)
    found = calculate_breakpoints(base, comparison, "a")
    assert len(found) == edges and found[0] == -1.0 and found[-1] == pytest.approx(bins * width - 1.0)
    assert np.allclose(np.diff(found), np.diff(found)[0]) and np.diff(found)[0] <= width + 1e-12


def test_edges_of_real_datasets(pair):
    base, comparison = pair
    found = calculate_breakpoints(base, comparison, "b")
    both = np.concatenate([base.features["b"], comparison.features["b"]])
    assert found[0] == both.min() and found[-1] == both.max()
    assert np.diff(found).max() <= scott_width(both.std(ddof=1), len(both)) * (1 + 1e-9)


# ------------------------------------------------------------ pipelines


@pytest.mark.parametrize("cls, step_class, pattern", [
    (IdentifyFeatureDriftIssuesRCA, RCAFeatureDriftSegmentsStep, r"IdentifyFeatureDriftPipeline0\d{3}"),
    (IdentifyTargetDriftIssuesRCA, RCATargetDriftSegmentsStep, r"IdentifyTargetDriftPipeline0\d{3}"),
])
def test_construction(pair, cls, step_class, pattern):
    base, comparison = pair
    pipeline = cls(base_dataset=base, comparison_dataset=comparison, drift_measures=[psi])
    assert re.fullmatch(pattern, pipeline.name) and pipeline.min_segment_size == 20
    (step,) = pipeline.steps
    assert type(step) is step_class
    assert (step.group_threshold, step.max_tree_depth, step.ignore_upper, step.ignore_lower, step.measures_list) == (
        20, 5, True, False, [psi])
    assert step.kwargs == {} and pipeline.store.get("tags", None) is None
    named = cls(base_dataset=base, comparison_dataset=comparison, name="mine", max_tree_depth=3, min_segment_size=7)
    assert (named.name, named.steps[0].max_tree_depth, named.min_segment_size) == ("mine", 3, 7)
    assert named.steps[0].kwargs == {"name": "mine"}


@pytest.mark.parametrize("samples, given, expected", [(1234, None, 25), (49, None, 1), (1000, 0, 0), (10, 7, 7)])
def test_minimum_segment_size(samples, given, expected):
    base = types.SimpleNamespace(number_of_samples=samples, feature_names=["a"])
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=base, min_segment_size=given)
    assert pipeline.min_segment_size == expected and pipeline.steps[0].group_threshold == expected


def test_store_choice(pair):
    base, comparison = pair
    parent = Pipeline(steps=[])
    parent.store.held = 1
    child = IdentifyTargetDriftIssuesRCA(pipeline=parent, base_dataset=base, comparison_dataset=comparison)
    assert child.store.held == 1 and child.parent_id == parent.id
    given = Store()
    assert IdentifyTargetDriftIssuesRCA(pipeline=parent, store=given, base_dataset=base,
                                        comparison_dataset=comparison).store is given
    with pytest.raises(AttributeError):
        given.held


@pytest.mark.parametrize("arguments, error, message", [
    (dict(comparison_dataset=None), ValueError,
     "A RCAFeatureDriftSegmentsStep object needs base and comparison dataset object to read data from."),
    (dict(base_dataset=None), AttributeError, "number_of_samples"),
    (dict(base_dataset=None, min_segment_size=3), ValueError, "A RCAFeatureDriftSegmentsStep object needs base"),
    (dict(ignore_lower_threshold=True, ignore_upper_threshold=True), ValueError, "Both thresholds cannot be ignored."),
    (dict(ignore_upper=True), TypeError, "multiple values for keyword argument 'ignore_upper'"),
    (dict(drift_measures_list=[]), TypeError, "multiple values for keyword argument 'drift_measures_list'"),
    (dict(steps=[]), TypeError, "multiple values for keyword argument 'steps'"),
])
def test_construction_errors(pair, arguments, error, message):
    base, comparison = pair
    arguments = {"base_dataset": base, "comparison_dataset": comparison, **arguments}
    with pytest.raises(error, match=re.escape(message)):
        IdentifyFeatureDriftIssuesRCA(**arguments)


def test_without_measures_the_run_fails(pair):
    base, comparison = pair
    pipeline = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison)
    with pytest.raises(TypeError):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and pipeline.store.tags == [TARGET_TAG]


# ------------------------------------------------------------ steps with recorded trees


@pytest.fixture
def tree(monkeypatch, recording_tree):
    def install(plan=None, name="ZorqDriftDecisionTreePandas", default=None):
        cls = recording_tree(plan, default)
        monkeypatch.setattr(module, name, cls)
        return cls
    return install


@pytest.fixture
def edges(monkeypatch):
    """Counts the bin-edge computations, per column."""
    real = module.calculate_histogram_bin_breakpoints
    calls = []

    def counting(base_dataset, comparison_dataset, feature_name):
        calls.append(feature_name)
        if isinstance(base_dataset, types.SimpleNamespace) or not hasattr(base_dataset, "features"):
            return np.array([0.0, 1.0])
        return real(base_dataset=base_dataset, comparison_dataset=comparison_dataset, feature_name=feature_name)

    monkeypatch.setattr(module, "calculate_histogram_bin_breakpoints", counting)
    return calls


def test_target_trees_share_frames(tree, edges, caplog):
    trees = tree()
    base = dataset(drift_frame(seed=0, text_target=True))
    comparison = dataset(drift_frame(seed=1, target_name="label", text_target=True), label="label")
    pipeline = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, encoders={"g": 1},
                                            drift_measures=[psi, jensen_shannon], ignore_upper_threshold=False,
                                            threshold_lower=0.1, threshold_upper=0.3)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert edges == []  # a categorical target has no bin edges
    assert [(t.kwargs["measure"], t.kwargs["maximize"], t.kwargs["threshold"]) for t in trees.made] == [
        (psi, False, 0.1), (psi, True, 0.3), (jensen_shannon, False, 0.1), (jensen_shannon, True, 0.3)]
    first = trees.made[0].kwargs
    assert all(t.kwargs["x"] is first["x"] and t.kwargs["y"] is first["y"] for t in trees.made)
    assert list(first["x"].columns) == ["a", "g", "b", "y"] and list(first["y"].columns) == ["a", "g", "b", "label"]
    assert np.array_equal(first["x"]["y"].to_numpy(), base.target.to_numpy())
    expected = {"score_feature": "y", "min_samples": 20, "find_most_granular": False, "is_categorical": True,
                "breakpoints": None,
                "max_tree_depth": 5, "max_depth": 5, "encoders": {"g": 1}, "continuous": ("a", "b"),
                "categorical": ["g"]}
    assert {k: first[k] for k in expected} == expected
    messages = [r.getMessage() for r in caplog.records if r.name.startswith("zorq_quorvel.core.pipelines.pipeline.")]
    assert messages[1:4] == ["RCA target drift scan.", "Measure = psi", "Searching for segments below the threshold 0.1"]


def test_a_numeric_target_gets_its_bin_edges_once(tree, edges, caplog):
    trees = tree()
    base = dataset(drift_frame(seed=0).assign(y=np.arange(1000) * 0.5))
    comparison = dataset(drift_frame(seed=1).assign(y=np.arange(1000) * 0.7))
    with caplog.at_level(logging.INFO):
        IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[psi, psi],
                                     ignore_upper_threshold=False).run()
    assert edges == ["y"] and len(trees.made) == 4
    made = trees.made[0]
    assert all(t.kwargs["breakpoints"] is made.kwargs["breakpoints"] for t in trees.made)
    assert made.kwargs["is_categorical"] is False and made.kwargs["breakpoints"][0] == 0.0
    assert made.kwargs["breakpoints"][-1] >= 699.3
    assert any(r.getMessage().startswith("Calculated breakpoints for y - [") for r in caplog.records)


def test_a_rule_is_reported_in_every_pass_that_finds_it(pair, tree):
    tree({("psi", False): {"all": 0.9, "r": 0.6}, ("psi", True): {"all": 0.9, "r": 1.5, "s": 2.0},
          ("jensen_shannon", False): {"all": 0.9, "r": 0.1}})
    base, comparison = pair
    pipeline = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                            drift_measures=[psi, jensen_shannon], ignore_upper_threshold=False)
    pipeline.run()
    assert [(s.name, s.business_rule, s.tags) for s in pipeline.segments] == [
        (0, "all", {"psi", "jensen_shannon"}), (1, "r", {"psi", "jensen_shannon"}), (2, "s", {"psi"})]
    assert [(i.name, i.segment, i.measure, i.feature) for i in pipeline.issues] == [
        ("target_drift_RCA_above_threshold", 1, psi, "y"), ("target_drift_RCA_above_threshold", 2, psi, "y"),
        ("target_drift_RCA_below_threshold", 1, jensen_shannon, "y")]
    assert [(a.name, a.measure, a.total_issues_tested, a.issues_found, a.features) for a in
            pipeline.aggregate_issues] == [
        ("target_drift_RCA_below_threshold", psi, 2, 0, {"y"}), ("target_drift_RCA_above_threshold", psi, 3, 2, {"y"}),
        ("target_drift_RCA_below_threshold", jensen_shannon, 2, 1, {"y"}),
        ("target_drift_RCA_above_threshold", jensen_shannon, 1, 0, {"y"})]


def test_feature_passes_share_one_aggregate_per_measure_and_bound(pair, tree, edges):
    trees = tree({("psi", "a", True): {"all": 0.4, "p": 0.7}, ("psi", "g", False): {"all": 0.1, "p": 0.2}},
                 default={"all": 0.4})
    base, comparison = pair
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[psi],
                                             features=["a", "g"], ignore_upper_threshold=False,
                                             threshold_lookup={"psi": (0.3, 0.6)})
    pipeline.run()
    assert [(t.kwargs["score_feature"], t.kwargs["maximize"]) for t in trees.made] == [
        ("a", False), ("a", True), ("g", False), ("g", True)]
    assert edges == ["a"]
    by_feature = {t.kwargs["score_feature"]: t.kwargs for t in trees.made}
    assert by_feature["g"]["breakpoints"] is None and by_feature["g"]["is_categorical"] is True
    assert list(by_feature["a"]["x"].columns) == ["a", "g", "b"]  # no target column
    assert [(a.name, a.threshold, a.total_issues_tested, a.issues_found, a.features) for a in
            pipeline.aggregate_issues] == [
        ("feature_drift_RCA_below_threshold", (0.3, 0.6), 3, 2, {"g"}),
        ("feature_drift_RCA_above_threshold", (0.3, 0.6), 3, 1, {"a"})]
    assert [(i.name, i.feature, i.segment) for i in pipeline.issues] == [
        ("feature_drift_RCA_above_threshold", "a", 1), ("feature_drift_RCA_below_threshold", "g", 0),
        ("feature_drift_RCA_below_threshold", "g", 1)]


def test_features_default_to_the_base_datasets_and_an_empty_list_searches_nothing(pair, tree, caplog):
    trees = tree()
    base, comparison = pair
    step = RCAFeatureDriftSegmentsStep(base, comparison, min_segment_size=5, drift_measures_list=[psi])
    assert list(step.features) == ["a", "g", "b"]
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, features=[])
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert trees.made == [] and pipeline.aggregate_issues == [] and pipeline.store.tags == [FEATURE_TAG]
    assert not any(r.getMessage().startswith("RCA drift scan") for r in caplog.records)


def test_extra_keywords_reach_the_trees_and_a_repeated_one_fails(pair, tree):
    trees = tree()
    base, comparison = pair
    IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[psi],
                                 note="kept", issue_storage_limit=3).run()
    assert trees.made[0].kwargs["note"] == "kept" and trees.made[0].kwargs["issue_storage_limit"] == 3
    for repeated in ("threshold", "max_depth", "x"):
        pipeline = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                                drift_measures=[psi], **{repeated: 1})
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{repeated}'"):
            pipeline.run()


def test_a_measures_own_bounds_replace_the_steps_flags(pair, tree):
    trees = tree()
    base, comparison = pair
    IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[psi, jensen_shannon],
                                 ignore_lower_threshold=True, ignore_upper_threshold=False,
                                 ignore_lookup={"jensen_shannon": (False, True)}).run()
    assert [(t.kwargs["measure"], t.kwargs["maximize"]) for t in trees.made] == [(psi, True), (jensen_shannon, False)]


def test_other_back_ends_take_the_dataset_tree(monkeypatch, tree, edges, other_backend):
    trees = tree(name="ZorqDriftDecisionTreeDataset")
    IdentifyTargetDriftIssuesRCA(base_dataset=other_backend, comparison_dataset=other_backend,
                                 drift_measures=[psi]).run()
    feature = IdentifyFeatureDriftIssuesRCA(base_dataset=other_backend, comparison_dataset=other_backend,
                                            drift_measures=[psi])
    feature.run()
    made = trees.made[0].kwargs
    assert made["base_dataset"] is other_backend and made["comparison_dataset"] is other_backend
    assert "continuous" not in made and "categorical" not in made and "x" not in made
    assert (made["min_samples"], made["max_depth"], made["breakpoints"]) == (25, 5, None)
    assert [t.kwargs["score_feature"] for t in trees.made[1:]] == ["b", "a", "c"]
    assert [t.kwargs["is_categorical"] for t in trees.made[1:]] == [False, False, True]
    assert edges == ["b", "a"]
    monkeypatch.setattr(module, "ZorqDriftDecisionTreeDataset", None)
    with pytest.raises(NotImplementedError, match="ZorqDriftDecisionTreeDataset is not available"):
        feature.run()


def test_the_storage_limit_and_a_second_run(pair, tree):
    tree(default={"all": 0.9, **{f"r{i}": 0.9 for i in range(7)}})
    base, comparison = pair
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[psi],
                                             features=["a"], issue_storage_limit=5, ignore_lower_threshold=True,
                                             ignore_upper_threshold=False, threshold_lower=0.0, threshold_upper=0.2)
    pipeline.run()
    pipeline.run()
    assert len(pipeline.issues) == 5 and pipeline.aggregate_issues[0].issues_found == 8
    assert pipeline.store.tags == [FEATURE_TAG, FEATURE_TAG] and len(pipeline.aggregate_issues) == 1


# ------------------------------------------------------------ the real trees


def test_identical_data_reports_no_drift():
    frame = drift_frame(seed=3)
    base, comparison = dataset(frame), dataset(frame.copy())
    for cls in (IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA):
        pipeline = cls(base_dataset=base, comparison_dataset=comparison, drift_measures=DRIFT_MEASURES[:2],
                       threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=True,
                       ignore_upper_threshold=False)
        pipeline.run()
        assert pipeline.state == PipelineState.COMPLETE and pipeline.issues == []
        assert all(a.issues_found == 0 and a.total_issues_tested > 0 for a in pipeline.aggregate_issues)


def test_a_shifted_segment_is_reported():
    base, comparison = dataset(drift_frame(seed=3)), dataset(drift_frame(seed=4, shift=3.0))
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                             drift_measures=[m for m in DRIFT_MEASURES if m.__name__ == "psi"],
                                             features=["a"], threshold_lower=0.0, threshold_upper=0.2,
                                             ignore_lower_threshold=True, ignore_upper_threshold=False,
                                             find_most_granular=True, max_tree_depth=2)
    pipeline.run()
    segments = {s.name: s for s in pipeline.segments}
    found = {segments[i.segment].business_rule: i.measure_value for i in pipeline.issues}
    assert all(i.feature == "a" and i.measure_value > 0.2 for i in pipeline.issues)
    (shifted,) = [rule for rule in found if re.fullmatch(r'`g`\s+==\s+"w"', rule)]
    assert found[shifted] > 5 * max(value for rule, value in found.items() if '"w"' not in rule)


def test_the_trees_over_datasets_find_no_drift_in_identical_data(elsewhere):
    frame = drift_frame(seed=3)
    base, comparison = elsewhere(dataset(frame)), elsewhere(dataset(frame.copy()))
    for cls in (IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA):
        pipeline = cls(base_dataset=base, comparison_dataset=comparison, drift_measures=DRIFT_MEASURES[:1],
                       threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=True,
                       ignore_upper_threshold=False)
        pipeline.run()
        assert pipeline.state == PipelineState.COMPLETE and pipeline.issues == []
        assert pipeline.segments and all(s.mask is None for s in pipeline.segments)


@pytest.mark.parametrize("lookups, error, message", [
    ({"threshold_lookup": {"jensen_shannon": 0.3}}, TypeError,
     r"^The threshold interval of jensen_shannon must be a pair \(lower, upper\); got 0.3\.$"),
    ({"threshold_lookup": {"jensen_shannon": (0.3,)}}, ValueError,
     r"^The threshold interval of jensen_shannon must be a pair \(lower, upper\); got \(0.3,\), "
     r"which has not enough values \(1 of 2\)\.$"),
    ({"ignore_lookup": {"jensen_shannon": True}}, TypeError,
     r"^The ignored sides of jensen_shannon in ignore_lookup must be a pair \(ignore lower, ignore upper\); got True\.$"),
    ({"ignore_lookup": {"jensen_shannon": (False, True, False)}}, ValueError, "which has too many values"),
])
def test_a_measures_interval_or_sides_of_the_wrong_shape_are_refused_before_any_tree(pair, tree, lookups, error,
                                                                                     message):
    trees = tree()
    base, comparison = pair
    pipeline = IdentifyTargetDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison,
                                            drift_measures=[psi, jensen_shannon], **lookups)
    with pytest.raises(error, match=message):
        pipeline.run()
    assert trees.made == [] and pipeline.aggregate_issues == [] and pipeline.issues == []


# ------------------------------------------------------------ warnings and empty samples


def test_a_warning_of_the_trees_is_said_once_per_search_with_its_count(recwarn):
    calls = []

    def noisy(base_values, comparison_values, **options):
        calls.append(len(base_values))
        warnings.warn("noisy: a note on this sample", UserWarning)
        return DriftMeasureRecord("noisy", float(np.mean(base_values) - np.mean(comparison_values)))

    noisy.__name__ = "noisy"
    base, comparison = dataset(drift_frame(rows=300, seed=3)), dataset(drift_frame(rows=300, seed=4))
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comparison, drift_measures=[noisy],
                                             features=["a"], threshold_lower=0.0, threshold_upper=0.2,
                                             ignore_lower_threshold=True, ignore_upper_threshold=False, max_tree_depth=2)
    recwarn.clear()
    pipeline.run()
    (shown,) = [entry for entry in recwarn if "noisy" in str(entry.message)]
    assert len(calls) > 1 and str(shown.message) == (
        f"noisy: a note on this sample ({len(calls)} times in The root-cause search for feature drift)")


@pytest.mark.parametrize("cls", [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA])
def test_no_measure_is_handed_a_segment_without_rows_or_values(recwarn, cls):
    """A comparison that holds no rows of a category, or only missing values
    of a nullable column in a segment, gives that side no score: no measure
    warns that a sample is empty, and SciPy is never handed one."""
    base = drift_frame(rows=300, seed=3)
    comparison = drift_frame(rows=300, seed=4)
    comparison = comparison[comparison["g"] != "w"].reset_index(drop=True)
    base["n"] = pd.array(np.where(base["g"] == "u", None, base["b"]), dtype="Float64")
    comparison["n"] = pd.array(np.where(comparison["g"] == "u", None, comparison["b"]), dtype="Float64")
    searched = {"features": ["n"]} if cls is IdentifyFeatureDriftIssuesRCA else {}
    pipeline = cls(base_dataset=dataset(base), comparison_dataset=dataset(comparison), drift_measures=DRIFT_MEASURES,
                   threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=False,
                   ignore_upper_threshold=False, max_tree_depth=3, **searched)
    recwarn.clear()
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    assert not [str(entry.message) for entry in recwarn if "empty" in str(entry.message)
                or "too small" in str(entry.message)]


def awkward_frame(rows, seed, shift):
    """Columns whose values compare in ways a column's coded or float form
    could get wrong: integers past 2**53 beside small ones, text with gaps, floats
    with NaN, a nullable integer column, and a shifted numeric score."""
    rng = np.random.default_rng(seed)
    big = rng.integers(0, 4, rows)
    data = pd.DataFrame({
        "big": pd.Series([2**53 + int(v) if v % 2 else int(v) for v in big], dtype=object),
        "t": pd.Series(rng.choice(["p", "q", None], rows), dtype=object),
        "f": np.where(rng.random(rows) < 0.1, np.nan, rng.normal(size=rows)),
        "k": pd.array(np.where(rng.random(rows) < 0.1, None, rng.integers(0, 3, rows)), dtype="Int64"),
        "s": rng.normal(size=rows)})
    data["s"] = data["s"] + np.where(data["t"] == "q", shift, 0.0)
    data["y"] = (data["s"] > 0).astype(int)
    return data


class ThroughTheHooks(module.ZorqDriftDecisionTreePandas):
    """A drift tree that reads its nodes through hooks of its own: every
    split is searched and every side measured candidate by candidate."""

    def get_x_masked_feature(self, anode, afeature):
        return super().get_x_masked_feature(anode, afeature)

    def get_y_masked_feature(self, anode, afeature):
        return super().get_y_masked_feature(anode, afeature)


def found_by(monkeypatch, cls, tree, base, comparison, measures):
    """The segments and issues of a run whose drift trees are `tree`."""
    monkeypatch.setattr(module, "ZorqDriftDecisionTreePandas", tree)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pipeline = cls(base_dataset=base, comparison_dataset=comparison, drift_measures=measures,
                       threshold_lower=0.0, threshold_upper=0.1, ignore_lower_threshold=True,
                       ignore_upper_threshold=False, min_segment_size=60, max_tree_depth=3)
        pipeline.run()
    segments = sorted((s.business_rule, s.number_of_samples, tuple(sorted(s.tags))) for s in pipeline.segments)
    issues = sorted((i.name, i.feature, i.segment, float(i.measure_value)) for i in pipeline.issues)
    return segments, issues


@pytest.mark.parametrize("cls", [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA])
def test_the_native_search_of_a_run_finds_what_the_hooks_find(monkeypatch, cls):
    """Both searches split on the awkward columns alike: an integer past 2**53
    compares as itself (2**53 + 1 lies above 2**53), not as its float form,
    on the target's tree as on the features'."""
    base, comparison = dataset(awkward_frame(800, 5, 0.0)), dataset(awkward_frame(800, 6, 1.5))
    measures = [m for m in DRIFT_MEASURES if m.__name__ in ("psi", "kolmogorov_smirnov")]
    segments, issues = found_by(monkeypatch, cls, module.ZorqDriftDecisionTreePandas, base, comparison, measures)
    assert len(segments) > 1 and len(issues) > 0
    assert (segments, issues) == found_by(monkeypatch, cls, ThroughTheHooks, base, comparison, measures)


@pytest.mark.parametrize("cls, measure", [(IdentifyFeatureDriftIssuesRCA, "psi"),
                                          (IdentifyFeatureDriftIssuesRCA, "jensen_shannon"),
                                          (IdentifyFeatureDriftIssuesRCA, "kolmogorov_smirnov"),
                                          (IdentifyTargetDriftIssuesRCA, "psi"),
                                          (IdentifyTargetDriftIssuesRCA, "jensen_shannon")])
def test_the_scores_a_run_reads_from_its_search_are_the_measures_own(monkeypatch, cls, measure):
    """The chosen splits' scores, and their children's, are read from the
    native search where it sums as the measure does (psi and the
    Jensen-Shannon distance over numeric bins or over a binary target, the
    Kolmogorov-Smirnov p-value over few distinct values): every issue's
    value is the one the hooks measure on the segment's own rows, to the
    last bit."""
    def frames(seed, shift):
        data = awkward_frame(900, seed, shift)
        return dataset(data.assign(s=data["s"].round(1)))

    base, comparison = frames(7, 0.0), frames(8, 1.0)
    measures = [m for m in DRIFT_MEASURES if m.__name__ == measure]
    segments, issues = found_by(monkeypatch, cls, module.ZorqDriftDecisionTreePandas, base, comparison, measures)
    assert len(segments) > 2 and len(issues) > 0
    assert (segments, issues) == found_by(monkeypatch, cls, ThroughTheHooks, base, comparison, measures)


def text_frame(rows, seed, shift):
    """A text score feature of five categories whose every row holds a str
    object of its own (as a frame read from a file does), its shares moved by
    `shift` where k == 1."""
    rng = np.random.default_rng(seed)
    k = rng.integers(0, 3, rows)
    letters = rng.choice(5, rows, p=[0.4, 0.3, 0.15, 0.1, 0.05]) + np.where(k == 1, shift, 0)
    data = pd.DataFrame({"k": k.astype(float), "u": rng.normal(size=rows),
                         "t": pd.Series(["".join(("c", str(v % 5))) for v in letters], dtype=object)})
    data["y"] = (data["u"] > 0).astype(int)
    return data


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
def test_categories_held_as_objects_score_as_the_hooks_score_them(monkeypatch, measure):
    """A node's text values reach psi and the Jensen-Shannon distance as one
    object per category: the segments, and every issue's value to the last
    bit, are those of the hooks, which hand the measure the frame's own
    objects."""
    base, comparison = dataset(text_frame(900, 3, 0)), dataset(text_frame(900, 4, 2))
    assert base.features["t"].map(id).nunique() == len(base.features)
    measures = [m for m in DRIFT_MEASURES if m.__name__ == measure]
    found = found_by(monkeypatch, IdentifyFeatureDriftIssuesRCA, module.ZorqDriftDecisionTreePandas, base,
                     comparison, measures)
    assert any(issue[1] == "t" for issue in found[1])
    assert found == found_by(monkeypatch, IdentifyFeatureDriftIssuesRCA, ThroughTheHooks, base, comparison, measures)


class ThroughTheArrays(module.ZorqDriftDecisionTreePandas):
    """A drift tree that reads its nodes from its public arrays x and y, as a
    caller's subclass may: the arrays are made from the run's frames then."""

    def get_x_masked_feature(self, anode, afeature):
        return self.x[anode.x_mask, self.x_columns.index(afeature)]

    def get_y_masked_feature(self, anode, afeature):
        return self.y[anode.y_mask, self.y_columns.index(afeature)]


@pytest.mark.parametrize("cls", [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA])
def test_the_trees_of_a_run_read_its_frames_by_column_and_give_their_arrays_when_asked(monkeypatch, cls):
    """A run's trees keep its frames, not arrays of their values: each
    tree's x and y are made when first read, equal to the frames' to_numpy()
    (objects where a frame mixes text and numbers), and shared by the trees
    of the run; a tree that reads them finds what the column-wise run finds."""
    base, comparison = dataset(awkward_frame(600, 7, 0.0)), dataset(awkward_frame(600, 8, 1.5))
    made = []

    def found(tree):
        monkeypatch.setattr(module, "ZorqDriftDecisionTreePandas", tree)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pipeline = cls(base_dataset=base, comparison_dataset=comparison, drift_measures=DRIFT_MEASURES[:2],
                           threshold_lower=0.0, threshold_upper=0.1, ignore_lower_threshold=True,
                           ignore_upper_threshold=False, min_segment_size=60, max_tree_depth=3)
            pipeline.run()
        return (sorted((s.business_rule, s.number_of_samples, tuple(sorted(s.tags))) for s in pipeline.segments),
                sorted((i.name, i.feature, i.segment, float(i.measure_value)) for i in pipeline.issues))

    by_column = found(recording(module.ZorqDriftDecisionTreePandas, made))
    assert len(made) > 1 and len(by_column[0]) > 1
    assert_frames_kept_and_arrays_made_when_read(made)
    assert by_column == found(ThroughTheArrays)


def test_a_tree_given_an_array_or_a_frame_keeps_its_array():
    """Out of a run, a tree keeps the array of its frame from the start; an
    array set in its place is the one it reads."""
    frame = awkward_frame(200, 9, 0.5)
    tree = module.ZorqDriftDecisionTreePandas(frame, frame, score_feature="s")
    assert pd.DataFrame(tree.x).equals(pd.DataFrame(frame.to_numpy())) and tree.y is not tree.x
    replaced = frame.assign(s=frame["s"] + 1.0).to_numpy()
    tree.y = replaced
    assert tree.y is replaced


def test_trees_that_share_a_nodes_counts_each_find_their_own_segments(monkeypatch):
    """The trees of one score feature over the same bins (psi and the
    Jensen-Shannon distance, each above and below its thresholds) count
    their common root's split columns once between them: every tree's segments and
    issues are those the hooks find tree by tree, the Kolmogorov-Smirnov
    trees' (bins of their own) beside them."""
    base, comparison = dataset(awkward_frame(700, 9, 0.0)), dataset(awkward_frame(700, 10, 1.2))

    def found(tree):
        monkeypatch.setattr(module, "ZorqDriftDecisionTreePandas", tree)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pipeline = IdentifyFeatureDriftIssuesRCA(
                base_dataset=base, comparison_dataset=comparison, drift_measures=DRIFT_MEASURES,
                threshold_lookup={"psi": (0.02, 0.1), "jensen_shannon": (0.02, 0.1),
                                  "kolmogorov_smirnov": (0.01, 0.5)},
                ignore_lower_threshold=False, ignore_upper_threshold=False, min_segment_size=60, max_tree_depth=3)
            pipeline.run()
        segments = sorted((s.business_rule, s.number_of_samples, tuple(sorted(s.tags))) for s in pipeline.segments)
        issues = sorted((i.name, i.feature, i.segment, float(i.measure_value)) for i in pipeline.issues)
        return segments, issues

    segments, issues = found(module.ZorqDriftDecisionTreePandas)
    names = {name for name, *_ in issues}
    assert len(segments) > 2 and len(names) > 1
    assert (segments, issues) == found(ThroughTheHooks)
