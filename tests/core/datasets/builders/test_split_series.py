"""The values that travel with the rows when a builder splits unsplit data
(the target, the predictions, the protected values) are the rows the split
draws, in the order drawn, of the dtype and name given, whichever way they
are gathered."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import simple_dataset_builder as sdb
from zorq_quorvel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

N = 37
SPLITS, SEED = (0.5, 0.25, 0.25), 5


def series_of_every_kind():
    ramp = np.arange(N)
    yield "int64", pd.Series(ramp * 7 - 100, name="v")
    yield "int8", pd.Series((ramp % 50 - 25).astype(np.int8), name="v")
    yield "uint16", pd.Series((ramp * 1000).astype(np.uint16), name="v")
    yield "float32", pd.Series((ramp / 3).astype(np.float32), name="v")
    yield "float16", pd.Series((ramp / 5).astype(np.float16), name="v")
    yield "bool", pd.Series(ramp % 3 == 0, name="v")
    yield "nameless float64", pd.Series(ramp / 7.0)
    yield "strided view", pd.Series(np.arange(2 * N, dtype=np.float64)[::2], name="v")
    yield "nullable Int64", pd.Series(pd.array([None if i % 4 == 0 else i for i in ramp], dtype="Int64"), name="v")
    yield "category", pd.Series(pd.Categorical([["lo", "mid", "hi"][i % 3] for i in ramp]), name="v")
    yield "object", pd.Series([f"t{i}" for i in ramp], name="v")
    yield "datetime", pd.Series(pd.date_range("2021-03-04", periods=N, freq="h"), name="v")


KINDS = list(series_of_every_kind())


def features():
    frame = pd.DataFrame({"a": np.arange(N, dtype=float), "b": np.arange(N) * 2.0})
    frame.index = [f"r{i}" for i in range(N)][::-1]  # labels that are not positions
    return frame


def drawn_parts(values, drawn, name):
    expected = []
    for rows in drawn:
        part = values.iloc[list(rows)].reset_index(drop=True)
        expected.append(part.rename(name) if part.name is None else part)
    return expected


@pytest.mark.parametrize("kind, values", KINDS, ids=[kind for kind, _ in KINDS])
def test_targets_and_predictions_follow_their_rows(kind, values):
    x = features()
    given = values.copy()
    values = values.set_axis(x.index)
    b = (SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
         .add_feature_data(x).add_target_data(values).add_target_name("y")
         .add_prediction_data(values).add_prediction_name("p").add_train_test_valid_splits(SPLITS, SEED))
    ds = b.build()
    drawn = sdb.split_dataset(x, SPLITS, SEED)
    for part, expected in zip((ds._y_train, ds._y_valid, ds._y_test), drawn_parts(values, drawn, "y")):
        pd.testing.assert_series_equal(part, expected)
    for part, expected in zip((ds._prediction_train, ds._prediction_valid, ds._prediction_test),
                              drawn_parts(values, drawn, "p")):
        pd.testing.assert_series_equal(part, expected)
    pd.testing.assert_series_equal(values.reset_index(drop=True), given)  # the caller's values as they were


@pytest.mark.parametrize("kind, values", KINDS, ids=[kind for kind, _ in KINDS])
def test_protected_values_follow_their_rows(kind, values):
    x = features()
    target = pd.Series(np.arange(N) % 2, index=x.index, name="y")
    b = (BiasDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
         .add_feature_data(x).add_target_data(target).add_target_name("y")
         .add_protected_name("v").add_protected_data(values.set_axis(x.index))
         .add_train_test_valid_splits(SPLITS, SEED))
    ds = b.build()
    drawn = sdb.split_dataset(x, SPLITS, SEED)
    for part, expected in zip((ds.protected_training, ds.protected_validation, ds.protected_testing),
                              drawn_parts(values, drawn, None)):
        # a nullable column is kept in its plain form, which the group selections compare
        if isinstance(expected.dtype, pd.api.extensions.ExtensionDtype) and expected.dtype.na_value is pd.NA:
            expected = expected.astype(expected.dtype.numpy_dtype if not expected.isna().any() else "float64")
        pd.testing.assert_series_equal(part, expected)


def test_protected_values_shorter_than_the_rows_are_refused():
    x = features()
    target = pd.Series(np.arange(N) % 2, index=x.index, name="y")
    b = (BiasDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
         .add_feature_data(x).add_target_data(target).add_target_name("y")
         .add_protected_name("v").add_protected_data(pd.Series(np.arange(N - 5)))
         .add_train_test_valid_splits(SPLITS, SEED))
    with pytest.raises(IndexError):
        b.build()
