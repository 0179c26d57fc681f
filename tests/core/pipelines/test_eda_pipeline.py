import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.pipelines import BiasEDAPipeline
from zorq_quorvel.core.pipelines.eda_pipeline import (
    GetEDASegmentsStep,
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
)


def plain_hellinger(first, second):
    first, second = list(first), list(second)
    total = 0.0
    for member in set(first) | set(second):
        p, q = first.count(member) / len(first), second.count(member) / len(second)
        total += (np.sqrt(p) - np.sqrt(q)) ** 2
    return np.sqrt(total) / np.sqrt(2)


def plain_null(first, second, statistic, samples=1000):
    parent, child = (second, first) if len(first) <= len(second) else (first, second)
    selection = [position < len(child) for position in range(len(parent))]
    out = np.empty(samples)
    for sample in range(samples):
        np.random.shuffle(selection)
        out[sample] = statistic(parent, parent[selection])
    return out


@pytest.mark.parametrize(
    "first, second, expected",
    [
        (["a", "a", "b"], ["a", "b", "a", "a", "b", "a"], 0.0),
        ([1, 1, 2], [3, 4], 1.0),
        ([], [], 0.0),
        ([1, "1", 1.0], [1, 1, 1], plain_hellinger([1, "1", 1.0], [1, 1, 1])),
    ],
)
def test_distance_of_discrete_collections(first, second, expected):
    assert calculate_hellinger_distance(first, second) == pytest.approx(expected, abs=1e-12)


def test_one_empty_collection_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        calculate_hellinger_distance([], [1])
    with pytest.raises(ZeroDivisionError):
        hellinger_distance(np.array([1, 2]), np.array([], dtype=int))


@pytest.mark.parametrize("as_series", [False, True])
def test_null_samples_p_value_and_generator_state_equal_plain_python(as_series):
    rng = np.random.default_rng(11)
    whole, segment = rng.integers(0, 4, 300), rng.integers(0, 3, 40)
    if as_series:
        whole, segment = pd.Series(whole), pd.Series(segment)
    np.random.seed(21)
    distance = plain_hellinger(whole, segment)
    null = plain_null(np.asarray(whole), np.asarray(segment), plain_hellinger)
    expected_state = np.random.get_state()[1].copy()
    np.random.seed(21)
    native_distance, p_value = hellinger_distance(whole, segment)
    assert np.array_equal(np.random.get_state()[1], expected_state)
    assert native_distance == pytest.approx(distance, abs=1e-12)
    assert p_value == np.mean(null >= distance)
    np.random.seed(21)
    samples = calculate_subset_distance_dist(segment, whole, calculate_hellinger_distance)
    assert samples == pytest.approx(null, abs=1e-12)
    assert np.array_equal(np.random.get_state()[1], expected_state)


def test_a_statistic_of_the_caller_gets_the_parent_and_ordered_subsets():
    parent = pd.Series(np.arange(10))
    seen = []

    def statistic(whole, subset):
        seen.append((whole is parent, list(subset)))
        return float(subset.sum())

    np.random.seed(3)
    samples = calculate_subset_distance_dist(parent, [0, 0, 0], statistic, num_samples=5)
    np.random.seed(3)
    expected = plain_null(parent.to_numpy(), np.zeros(3), lambda whole, subset: float(subset.sum()), samples=5)
    assert list(samples) == list(expected)
    assert all(is_parent and len(subset) == 3 and subset == sorted(subset) for is_parent, subset in seen)


def test_equal_lengths_and_no_samples():
    np.random.seed(1)
    assert hellinger_distance([1, 2, 2], [1, 2, 2]) == (0.0, 1.0)
    assert hellinger_distance([1, 1, 2], [1, 2, 2])[1] == 0.0
    state = np.random.get_state()[1].copy()
    assert len(calculate_subset_distance_dist([1, 2], [1, 2, 3], calculate_hellinger_distance, num_samples=0)) == 0
    assert np.array_equal(np.random.get_state()[1], state)


def eda_dataset(categorical_target=True, n=400):
    rng = np.random.default_rng(2)
    region = rng.choice(["north", "south"], n)
    age = rng.integers(18, 80, n).astype(float)
    code = rng.integers(0, 3, n).astype(str)  # text that holds numbers
    if categorical_target:
        target = np.where((region == "north") & (rng.random(n) < 0.8), 1, 0)
    else:
        target = np.where(region == "north", 5.0, 0.0) + rng.normal(0, 1, n)
    frame = pd.DataFrame({"region": region, "age": age, "code": code})
    categorical = ["region", "code"] if categorical_target else ["region"]
    builder = (
        SimpleDatasetBuilder()
        .add_feature_names(["region", "age", "code"])
        .add_categorical_features(categorical)
        .add_continuous_features([name for name in ("age", "code") if name not in categorical])
        .add_feature_data(frame)
        .add_target_data(pd.Series(target))
        .add_target_name("target")
    )
    builder = builder.set_categorical_target() if categorical_target else builder.set_continuous_target()
    return builder.add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build()


def test_pipeline_chooses_its_test_by_the_target_kind():
    with pytest.raises(ValueError, match="A BiasEDAPipeline object needs a Dataset."):
        BiasEDAPipeline()
    assert BiasEDAPipeline(dataset=eda_dataset(True)).distance_metric is hellinger_distance
    assert BiasEDAPipeline(dataset=eda_dataset(False)).distance_metric is ks_2samp
    given = lambda a, b: (0.0, 1.0)  # noqa: E731
    assert BiasEDAPipeline(dataset=eda_dataset(True), distance_metric=given).distance_metric is given


def test_run_finds_the_differing_segment_and_reproduces_with_the_seed():
    def run():
        pipeline = BiasEDAPipeline(dataset=eda_dataset(True), sensitive_features=["region", "code"], min_samples=20)
        pipeline.run()
        return pipeline

    first, second = run(), run()
    summary = first.get_EDA_summary()
    assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert any("north" in segment for segment in summary["segment"])
    pd.testing.assert_frame_equal(summary.drop(columns="segment_mask"), second.get_EDA_summary().drop(columns="segment_mask"))
    summary.loc[0, "segment"] = "changed"
    assert first.store.eda_summary.loc[0, "segment"] != "changed"
    assert first.store.tags == ["Bias EDA pipeline"]
    assert first.get_segments() == [] and first.get_issues_output() == []
    assert [type(step) for step in first.steps] == [GetEDASegmentsStep]


def test_features_are_copied_and_an_unknown_one_fails_the_run():
    features = ["region"]
    pipeline = BiasEDAPipeline(dataset=eda_dataset(False), sensitive_features=features)
    features.append("age")
    assert pipeline.sensitive_features == ["region"]
    pipeline.sensitive_features = ["nope"]
    with pytest.raises(ValueError, match="Unknown feature nope"):
        pipeline.run()
    with pytest.raises(AttributeError):
        pipeline.get_EDA_summary()


def test_merging_subsegments_only_drops_rows():
    def summary(simplify):
        pipeline = BiasEDAPipeline(dataset=eda_dataset(True), simplify_segments=simplify, min_samples=20)
        pipeline.run()
        return pipeline.get_EDA_summary()

    merged, unmerged = summary(True), summary(False)
    assert set(merged["segment"]) <= set(unmerged["segment"]) and len(unmerged) >= len(merged)
    assert list(unmerged["distance"]) == sorted(unmerged["distance"], reverse=True)
