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
