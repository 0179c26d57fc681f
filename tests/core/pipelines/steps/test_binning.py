import logging

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.pipelines.steps import BinningStep, make_binned_dataset

from .conftest import BiasTestPipeline


def dataset_of(train, valid, test):
    def part(values, start):
        x = pd.DataFrame({"age": np.asarray(values, dtype=float), "city": np.arange(len(values)) % 2})
        y = pd.Series(np.arange(len(values)) % 2, name="label")
        p = pd.Series(["F", "M"] * (len(values) // 2) + ["F"] * (len(values) % 2), name="sex")
        return x, y, p

    parts = {}
    for split, values in zip(("train", "valid", "test"), (train, valid, test)):
        x, y, p = part(values, 0)
        parts.update({f"x_{split}": x, f"y_{split}": y, f"protected_{split}": p})
    col = {"features_col": ["age", "city"], "cat_col": ["city"], "cont_col": ["age"]}
    return BiasPandasDataset(**parts, col=col, target_name="label", protected_name="sex", name="bins")


def run(dataset, step=None):
    pipe = BiasTestPipeline()
    pipe.store.dataset = dataset
    (step or BinningStep()).execute(pipe.log, pipe)
    return pipe.store


def test_default_levels_give_eleven_bins_from_the_training_split():
    store = run(dataset_of(range(11), [0, 1, 1.5, 9, 9.5, 10, -3, 42], [5.0, 5.5]))
    np.testing.assert_allclose(store.feature_thresholds["age"], np.arange(10.0))
    binned = store.binned_dataset
    assert list(binned.features_validation["age"]) == [0, 1, 2, 9, 10, 10, 0, 10]
    assert list(binned.features_training["age"]) == [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
    assert list(binned.features_testing["age"]) == [5, 6]
    # the categorical column is copied, as floating-point numbers
    assert list(binned.features_training["city"]) == [0.0, 1.0] * 5 + [0.0]
    assert binned.features_training.columns.tolist() == ["age", "city"]
    assert {key: list(value) for key, value in binned.col.items()} == {
        "features_col": ["age", "city"], "cat_col": ["city"], "cont_col": ["age"]
    }
    assert list(store.feature_thresholds) == ["age"]


def test_history_is_handed_on_and_the_parent_keeps_its_own():
    dataset = dataset_of(range(11), [1, 2], [3, 4])
    before = list(dataset.history)
    binned = run(dataset).binned_dataset
    assert dataset.history == before
    assert binned.history[: len(before)] == before and len(binned.history) == len(before) + 1
    assert binned.protected_name == "protected"  # no protected name is handed on


def test_custom_levels_constant_column_and_empty_training_split():
    store = run(dataset_of(range(11), [0, 2.5, 5, 7.5, 10], [11]), BinningStep([0.25, 0.5, 0.75]))
    assert len(store.feature_thresholds["age"]) == 3
    assert list(store.binned_dataset.features_validation["age"]) == [0, 0, 1, 2, 3]

    constant = run(dataset_of([4.0] * 6, [3, 4, 5], [4.1]))
    assert list(constant.binned_dataset.features_validation["age"]) == [0, 0, 10]

    from_valid = run(dataset_of([], range(11), [0, 10]))
    np.testing.assert_allclose(from_valid.feature_thresholds["age"], np.arange(10.0))
    assert list(from_valid.binned_dataset.features_testing["age"]) == [0, 10]


class WithContinuous:
    """A dataset seen with other continuous feature names."""

    def __init__(self, dataset, continuous_features):
        self.dataset = dataset
        self.continuous_features = continuous_features

    def __getattr__(self, name):
        return getattr(self.dataset, name)


def test_nothing_to_bin_and_empty_continuous_list(caplog):
    with caplog.at_level(logging.INFO):
        store = run(WithContinuous(dataset_of(range(11), [1], [2]), None))
    assert "Nothing to bin, all columns have categorical data" in caplog.text
    assert not hasattr(store, "binned_dataset") and not hasattr(store, "feature_thresholds")
    # no continuous feature: every column is copied, and the binned dataset's
    # own check of the column roles decides
    pipe = BiasTestPipeline()
    pipe.store.dataset = WithContinuous(dataset_of(range(11), [1], [2]), [])
    with pytest.raises(ValueError, match="are not specified"):
        BinningStep().execute(pipe.log, pipe)
    assert not hasattr(pipe.store, "binned_dataset") and not hasattr(pipe.store, "feature_thresholds")


def test_bad_levels_and_missing_dataset_fail():
    with pytest.raises(ValueError):
        run(dataset_of(range(11), [1], [2]), BinningStep([0.5, 1.5]))
    pipe = BiasTestPipeline()
    with pytest.raises(AttributeError):
        BinningStep().execute(pipe.log, pipe)
    with pytest.raises(TypeError):
        BinningStep().execute(pipe.log, pipe, extra=1)


def test_make_binned_dataset_is_exported():
    assert pipelines.make_binned_dataset is make_binned_dataset and pipelines.BinningStep is BinningStep
    assert make_binned_dataset.__doc__ == "Create a binned dataset."
