"""Datasets and snapshots that the drift, leakage and data-quality scan tests
share: a snapshot stand-in holding what a scan reads, and pandas datasets
built through the dataset builders."""
import types

import numpy as np
import pandas as pd

from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder


def mixed_frame(rows=2000, seed=0, shift=0.0, drifting=("b",)):
    """Two numeric features, one categorical feature and a binary target;
    the features named in `drifting` are moved by `shift`."""
    rng = np.random.RandomState(seed)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows),
                          "colour": rng.choice(["red", "green", "blue"], size=rows)})
    for name in drifting:
        frame[name] = frame[name] + shift
    frame["y"] = (frame["a"] + 0.5 * rng.normal(size=rows) > 0).astype(int)
    return frame


def dataset(frame, categorical=("colour",), target="y", splits=(0.6, 0.2, 0.2), continuous_target=False):
    features = [c for c in frame.columns if c != target]
    builder = SimpleDatasetBuilder()
    if continuous_target:
        builder = builder.set_continuous_target()
    builder = (builder.add_feature_names(features)
               .add_continuous_features([c for c in features if c not in categorical])
               .add_categorical_features([c for c in categorical if c in features])
               .add_feature_data(frame[features]).add_target_data(frame[target]).add_target_name(target))
    return builder.add_train_test_valid_splits(splits, 1).build()


def bias_dataset(frame, protected, categorical=(), target="y"):
    features = [c for c in frame.columns if c != target]
    builder = (BiasDatasetBuilder().add_feature_names(features)
               .add_continuous_features([c for c in features if c not in categorical])
               .add_categorical_features([c for c in categorical if c in features])
               .add_feature_data(frame[features]).add_target_data(frame[target]).add_target_name(target)
               .add_protected_name("sex").add_protected_data(protected))
    return builder.add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build()


def snapshot(base, comparison=None, significant_features=()):
    """The fields a scan reads of a snapshot."""
    return types.SimpleNamespace(dataset=base, comparison_dataset=comparison, name="snapshot", id="s1",
                                 significant_features=list(significant_features))
