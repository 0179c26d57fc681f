"""What the root-cause pipeline tests share: small datasets with a planted
fault, a stand-in dataset of another back end, and recording trees that
stand in for the segment trees the steps read from their modules."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.algorithms.segment_types import SegmentSummary
from zorq_quorvel.core.datasets import DataBackend
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder


def planted_frame(rows=2000, seed=0, wrong_in_segment=True):
    """Features age, region, x; target y; predictions right everywhere but in
    the planted segment region == 'r3' and age > 60."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"age": rng.integers(18, 90, rows).astype(float),
                         "region": rng.choice(["r1", "r2", "r3", "r4"], rows),
                         "x": rng.normal(size=rows)})
    data["y"] = (data["x"] > 0).astype(int)
    planted = (data["region"] == "r3") & (data["age"] > 60)
    data["pred"] = np.where(planted & wrong_in_segment, 1 - data["y"], data["y"])
    return data, planted


def planted_dataset(rows=2000, seed=0, wrong_in_segment=True, splits=(0.0, 1.0, 0.0)):
    data, planted = planted_frame(rows, seed, wrong_in_segment)
    dataset = SimpleDatasetBuilder.dataset(features=data, label="y", prediction="pred", train_valid_test_splits=splits)
    return dataset, planted


def bias_dataset(rows=600, seed=0):
    data, _ = planted_frame(rows, seed)
    data["sex"] = np.where(np.arange(rows) % 2, "m", "f")
    return BiasDatasetBuilder.from_dataframe(data, train_valid_test_splits=(0.5, 0.5, 0.0), target_feature="y",
                                             prediction_feature="pred", protected_feature="sex").build()


class OtherBackendDataset:
    """A dataset of another back end, as far as the steps read one."""

    data_backend = DataBackend.SPARK
    feature_names = ["b", "a", "c"]
    continuous_features = ["b", "a"]
    categorical_features = ["c", "not_a_feature"]
    target_name = "y"
    target_categorical = True
    number_of_samples = 1234
    number_of_validation_samples = 49

    def is_categorical_feature(self, name):
        return name == "c"


def summary(score, rows=30):
    return SegmentSummary(None, score, rows, 100, raw_business_rule="", parent_business_rule=None)


class RecordingTree:
    """Records its keywords; finds the segments its class's plan gives for
    (scored name, maximize): {rule: score}, critical when the score crosses
    the threshold in the searched direction."""

    made = []
    plan = {}
    default = {"all": 0.9}

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        type(self).made.append(self)

    def key(self):
        scored = self.kwargs.get("metric") or self.kwargs.get("measure")
        feature = self.kwargs.get("score_feature")
        return (scored.__name__, feature, self.kwargs["maximize"])

    def scores(self):
        plan = type(self).plan
        key = self.key()
        for candidate in (key, key[::2], key[0]):
            if candidate in plan:
                return plan[candidate]
        return type(self).default

    def build_decision_tree(self):
        self.built = True

    def get_segments(self):
        threshold = self.kwargs["threshold"]
        above = self.kwargs["maximize"]
        return {rule: summary(score) for rule, score in self.scores().items()
                if (score > threshold if above else score < threshold)}

    def get_all_segments(self, include_segments_below_min=True):
        assert include_segments_below_min is True
        return {rule: summary(score) for rule, score in self.scores().items()}


@pytest.fixture
def recording_tree():
    """A new recording tree class per test."""
    def make(plan=None, default=None):
        return type("RecordingTree", (RecordingTree,), {"made": [], "plan": plan or {},
                                                        "default": default or dict(RecordingTree.default)})
    return make


@pytest.fixture
def make_planted():
    """planted_dataset(rows, seed, wrong_in_segment, splits) -> (dataset, planted rows)."""
    return planted_dataset


@pytest.fixture
def make_bias_dataset():
    return bias_dataset


@pytest.fixture
def other_backend():
    return OtherBackendDataset()


class Elsewhere:
    """A pandas dataset presented as a dataset of another back end, so that
    the steps take the trees over datasets."""

    def __init__(self, inner):
        self.__dict__["inner"] = inner

    @property
    def data_backend(self):
        return DataBackend.SPARK

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def feature_combined_std(self, other, *args, **kwargs):
        return self.inner.feature_combined_std(getattr(other, "inner", other), *args, **kwargs)


class PlantedModel:
    """Predicts y = x > 0, wrong where region is 'r3' and age above 60."""

    def predict(self, x):
        label = (x["x"] > 0).astype(int)
        planted = (x["region"] == "r3") & (x["age"] > 60)
        return np.asarray(np.where(planted, 1 - label, label))


@pytest.fixture
def elsewhere():
    return Elsewhere


@pytest.fixture
def planted_model():
    return PlantedModel()
