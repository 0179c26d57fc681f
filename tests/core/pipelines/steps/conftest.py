import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.step import Step
from zorq_quorvel.core.store import Store


class RecordingModel:
    """A model wrapper that records its fits and predicts a fixed column."""

    def __init__(self, fitted=False):
        self.model_fitted = object() if fitted else None
        self.fits = []

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = object()

    def predict(self, x):
        if self.model_fitted is None:
            raise ValueError("Model not fitted")
        return np.asarray(x.iloc[:, 0] > 0.5, dtype=int)


class Idle(Step):
    def execute(self, log, pipeline, **kwargs):
        return None


class BiasTestPipeline(Pipeline):
    """The getters the bias pipelines give their steps."""

    def __init__(self, model=None, metrics=None, random_seed=4, **kwargs):
        self.model = model
        self.metrics = metrics or []
        self.random_seed = random_seed
        kwargs.setdefault("steps", [Idle()])
        kwargs.setdefault("record_to_db", False)
        super().__init__(**kwargs)

    def get_model(self):
        return self.model


def frames(n, start=0, seed=0):
    rng = np.random.default_rng(seed + start)
    x = pd.DataFrame(
        {
            "age": rng.integers(18, 80, n).astype(float),
            "income": rng.normal(50.0, 10.0, n),
            "city": rng.integers(0, 3, n),
        }
    )
    y = pd.Series(rng.integers(0, 2, n), name="label")
    p = pd.Series(np.where(rng.random(n) < 0.5, "F", "M"), name="sex")
    return x, y, p


COL = {"features_col": ["age", "income", "city"], "cat_col": ["city"], "cont_col": ["age", "income"]}


def make_dataset(sizes=(40, 20, 10), col=None, name="adult"):
    parts = {}
    start = 0
    for split, n in zip(("train", "valid", "test"), sizes):
        x, y, p = frames(n, start)
        parts.update({f"x_{split}": x, f"y_{split}": y, f"protected_{split}": p})
        start += n
    return BiasPandasDataset(
        **parts, col=dict(col or COL), target_name="label", protected_name="sex", name=name
    )


@pytest.fixture
def dataset():
    return make_dataset()


@pytest.fixture
def bias_params():
    return BiasParams(
        protected="sex", privileged="M", unprivileged="F", positive_outcome_label=1, negative_outcome_label=0
    )


@pytest.fixture
def pipeline(dataset, bias_params):
    pipe = BiasTestPipeline(model=RecordingModel(), name="bias")
    pipe.store.dataset = dataset
    pipe.store.bias_params = bias_params
    return pipe
