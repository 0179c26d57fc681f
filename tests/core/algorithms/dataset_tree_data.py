"""Pandas datasets built through the builders, shared by the tests of the
segment trees over datasets."""
import numpy as np
import pandas as pd

from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder


def build(frame, categorical=(), target="y", splits=(0.6, 0.2, 0.2), protected=None):
    features = [c for c in frame.columns if c != target and c != protected]
    builder = BiasDatasetBuilder() if protected is not None else SimpleDatasetBuilder()
    builder = (builder.add_feature_names(features)
               .add_continuous_features([c for c in features if c not in categorical])
               .add_categorical_features([c for c in categorical if c in features])
               .add_feature_data(frame[features]).add_target_data(frame[target]).add_target_name(target))
    if protected is not None:
        builder = builder.add_protected_name(protected).add_protected_data(frame[protected])
    return builder.add_train_test_valid_splits(splits, 1).build()


def drifting_frame(rows=600, seed=0, shift=0.0):
    """`age` numeric, `colour` categorical with tricky texts; the rows of
    colour "x' or 1==1 or 'a" get `score` moved by `shift`."""
    rng = np.random.RandomState(seed)
    colours = np.array(["red", "x' or 1==1 or 'a", "back\\slash"])[rng.randint(0, 3, rows)]
    frame = pd.DataFrame({"age": rng.randint(18, 80, rows).astype(float), "colour": colours,
                          "score": rng.normal(size=rows)})
    frame.loc[frame.colour == "x' or 1==1 or 'a", "score"] += shift
    frame["y"] = (frame["age"] > 40).astype(int)
    return frame
