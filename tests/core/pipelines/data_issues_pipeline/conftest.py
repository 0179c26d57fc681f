import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder


@pytest.fixture
def make_dataset():
    """A pandas dataset of a frame: target "y", the given categorical,
    continuous and identifier columns, every row in the training split."""
    def build(frame, categorical=(), continuous=None, ids=None, name=None):
        continuous = continuous if continuous is not None else [
            c for c in frame.columns if c != "y" and c not in categorical and c not in (ids or [])]
        return SimpleDatasetBuilder.dataset(features=frame, label="y", cat_col=list(categorical), cont_col=list(continuous),
                                            id_col=ids, train_valid_test_splits=(1.0, 0.0, 0.0), name=name)

    return build


@pytest.fixture
def base_frame():
    return pd.DataFrame({"x": np.arange(10.0), "c": list("abcabcabca"), "y": [0, 1] * 5})
