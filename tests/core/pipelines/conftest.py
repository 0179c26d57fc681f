"""What the root-cause pipeline tests share: small datasets with a planted
fault, a stand-in dataset of another back end, and recording trees that
stand in for the segment trees the steps read from their modules."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset


class ScoreModel:
    """A model wrapper that predicts 1 where the `score` feature is above 0.5
    and counts its fits and predictions."""

    NAME = "ScoreModel"

    def __init__(self, fitted=True):
        self.model_architecture = "threshold"
        self.model_fitted = "threshold" if fitted else None
        self.fits = 0
        self.predictions = 0

    def fit(self, x, y):
        self.fits += 1
        self.model_fitted = "threshold"
        return self

    def predict(self, x):
        if self.model_fitted is None:
            raise ValueError("Model not fitted")
        self.predictions += 1
        frame = x if isinstance(x, pd.DataFrame) else pd.DataFrame(np.asarray(x), columns=["score", "age", "city"])
        return (frame["score"].to_numpy(dtype=float) > 0.5).astype(int)


def split_frames(n, seed, positive_share=0.5):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame(
        {
            "score": rng.random(n),
            "age": rng.integers(18, 80, n).astype(float),
            "city": rng.integers(0, 3, n),
        }
    )
    y = pd.Series((rng.random(n) < positive_share).astype(int), name="label")
    p = pd.Series(np.where(rng.random(n) < 0.5, 0, 1), name="sex")
    return x, y, p


COLUMNS = {"features_col": ["score", "age", "city"], "cat_col": ["city"], "cont_col": ["score", "age"]}


def build_dataset(train, valid, test, name="credit", col=None):
    parts = {}
    for split, (x, y, p) in zip(("train", "valid", "test"), (train, valid, test)):
        parts.update({f"x_{split}": x, f"y_{split}": y, f"protected_{split}": p})
    return BiasPandasDataset(**parts, col=dict(col or COLUMNS), target_name="label", protected_name="sex", name=name)


def random_dataset(sizes=(120, 60, 20), seed=0):
    return build_dataset(*(split_frames(n, seed + i) for i, n in enumerate(sizes)))


def kpi_validation(priv_pos=200, priv_missed=20, unpriv_pos=100, unpriv_missed=30, negatives=50):
    """Validation rows whose predicted labels give the wanted false negatives."""
    groups, labels, scores = [], [], []
    for group, positives, missed in ((1, priv_pos, priv_missed), (0, unpriv_pos, unpriv_missed)):
        groups += [group] * (positives + negatives)
        labels += [1] * positives + [0] * negatives
        scores += [0.0] * missed + [1.0] * (positives - missed) + [0.0] * negatives
    n = len(labels)
    x = pd.DataFrame({"score": scores, "age": np.linspace(20, 70, n), "city": np.arange(n) % 3})
    return x, pd.Series(labels, name="label"), pd.Series(groups, name="sex")


@pytest.fixture
def params():
    return BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture
def bias_data():
    return random_dataset()


@pytest.fixture
def score_model():
    return ScoreModel()


@pytest.fixture
def kit():
    """The builders above, for tests that make their own data."""
    import types

    return types.SimpleNamespace(
        ScoreModel=ScoreModel,
        split_frames=split_frames,
        build_dataset=build_dataset,
        random_dataset=random_dataset,
        kpi_validation=kpi_validation,
    )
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


@pytest.fixture
def make_identify_pipeline():
    """Builds, for a model, the bias-source steps in the order an identify
    pipeline runs them."""
    from zorq_quorvel.core.pipelines.pipeline import Pipeline
    from zorq_quorvel.core.pipelines.steps import (
        FitSegmentStep,
        GetGroupLabelStep,
        ProfilerStep,
        ProtectedStatsStep,
        RankBiasedSegmentsStep,
    )

    def build(model):
        steps = [
            GetGroupLabelStep(group_def=["feature_level"]),
            FitSegmentStep(model),
            RankBiasedSegmentsStep(cutoff=0.5),
            ProfilerStep(group_threshold=5),
            ProtectedStatsStep(group_threshold=5),
        ]
        pipeline = Pipeline(name="identify", steps=steps, record_to_db=False)
        pipeline.random_seed = 4
        return pipeline

    return build


# The same people with their protected attribute held as text, as 0/1
# numbers or as a pandas category, and a feature that stands in for it.
PROTECTED_FORMS = {
    "text": (lambda sex: np.where(sex == 1, "m", "f"), "m", "f"),
    "numbers": (lambda sex: sex, 1, 0),
    "category": (lambda sex: pd.Categorical(np.where(sex == 1, "m", "f")), "m", "f"),
}


def protected_form_data_pipeline(form):
    from zorq_quorvel.core.models import PrecalculatedModel
    from zorq_quorvel.core.pipelines import DataPipeline

    encode, privileged, unprivileged = PROTECTED_FORMS[form]
    rows = 300
    rng = np.random.RandomState(1)
    sex = rng.choice([0, 1], rows)
    frame = pd.DataFrame({"id": np.arange(rows), "num": rng.normal(0, 1.0, rows), "cat": rng.choice([0, 1, 2], rows),
                          "sex": encode(sex)})
    frame["leak"] = sex + rng.normal(0, 0.05, rows)  # stands in for the protected attribute
    frame["y"] = ((frame.num + 0.6 * sex + rng.normal(0, 1, rows)) > 0.3).astype(int)
    frame["p"] = ((frame.num + rng.normal(0, 1, rows)) > 0.2).astype(int)
    data = frame.drop(columns=["p"])
    dataset = BiasDatasetBuilder.from_split_dataframes(
        data.iloc[:150], data.iloc[150:240], data.iloc[240:], target_feature="y", protected_feature="sex",
        cat_features=["cat"], cont_features=["num", "leak"], id_features=["id"],
        dataset_name="people").set_categorical_target().build()
    params = BiasParams(protected="sex", privileged=privileged, unprivileged=unprivileged, positive_outcome_label=1,
                        negative_outcome_label=0)
    return DataPipeline(dataset=dataset, bias_params=params, model=PrecalculatedModel(frame.drop(columns=["y"]), "p"),
                        record_to_db=False)


@pytest.fixture(scope="session")
def protected_form_pipeline():
    return protected_form_data_pipeline
