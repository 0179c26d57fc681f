"""The checksums of a small fixed frame, pinned to the values earlier releases
stored: a stored checksum or snapshot names its data by these values, so any
change in how values are turned into text, hashed, split or paired shows up
here. The frame holds floats of every formatting regime (fixed and exponent
forms, the edges between them, subnormals, signed zero, NaN and the
infinities), integers, booleans, text, None and date-times (with NaT)."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.datasets.pandas import SimplePandasDataset
from zorq_quorvel.core.datasets.utils import hash_pandas_df

FLOATS = [0.0, -0.0, 1.0, -1.0, 0.1, 1 / 3, 2.5, 123456789.0, 1e15, 9999999999999998.0, 1e16, 1.5e16, 1e22,
          1.7976931348623157e308, 1e-4, 0.00012345, 9.99e-5, 1e-5, 5e-324, 2.2250738585072014e-308, 123.456,
          -7.25e-9, float("nan"), float("inf"), float("-inf"), 0.30000000000000004, 100.0, 1234567890123456.7]
ROWS = len(FLOATS)


def spread(rows, columns):
    """Floats of every magnitude from 1e-9 to 1e18, both signs and the short
    and long digit strings, made by arithmetic alone (no random generator
    whose stream could change). The powers of ten are parsed, not computed:
    NumPy's vectorised power is not correctly rounded on every CPU."""
    i = np.arange(rows, dtype=np.float64)[:, None]
    j = np.arange(columns, dtype=np.float64)[None, :]
    fraction = (i * 0.6180339887498949 + j * 0.4142135623730951) % 1.0
    powers = np.array([float(f"1e{exponent}") for exponent in range(-9, 19)])
    values = (fraction - 0.5) * powers[((i * 7 + j * 3) % 28).astype(np.int64)]
    values[::5] = np.round(values[::5], 2)  # short texts among the long ones
    return pd.DataFrame(values, columns=[f"n{k}" for k in range(columns)])


def float_frame():
    return pd.concat([pd.DataFrame({"f": FLOATS, "g": FLOATS[::-1]}), spread(ROWS, 6)], axis=1)


def mixed_frame():
    strings = ["", "a", "a|b", "ünï©ødé", "日本語", None, "nan", "None", " spaced ", "1.0"]
    times = pd.to_datetime(["2021-03-04 05:06:07", "1970-01-01", "1969-12-31 23:59:59.999999999", None,
                            "2000-02-29 12:00:00.000001", "1999-12-31 23:59:59.5", "2262-04-11 23:47:16.854775807"],
                           format="ISO8601")
    return pd.DataFrame({
        "f": FLOATS,
        "i": np.arange(ROWS, dtype=np.int64) * 10**14 - 7,
        "b": [i % 3 == 0 for i in range(ROWS)],
        "s": pd.Series([strings[i % len(strings)] for i in range(ROWS)], dtype=object),
        "t": times[np.arange(ROWS) % len(times)],
    })


TARGET = pd.Series([i % 2 for i in range(ROWS)], name="y")
PROTECTED = pd.Series([i % 3 == 1 for i in range(ROWS)], name="sex")


def simple(features):
    names = list(features.columns)
    return (SimpleDatasetBuilder().add_feature_names(names).add_categorical_features(names)
            .add_feature_data(features).add_target_data(TARGET).add_target_name("y")
            .add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build())


def bias(features):
    names = list(features.columns)
    return (BiasDatasetBuilder().add_feature_names(names).add_categorical_features(names)
            .add_feature_data(features).add_target_data(TARGET).add_target_name("y")
            .add_protected_name("sex").add_protected_data(PROTECTED)
            .add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build())


# computed by the release before the native single-pass checksums
PINNED = {'float frame': 278587787390767701083708804297732621436,
 'mixed frame': 48841473384255955616891803942871382566,
 'many rows frame': 30795911429075191568138385964539134025,
 'simple float': ('f1dd74bb4c1362036dfa24200c0048e2',
                  {'x_train': 'db17ab570257beee88a8936a349c1d29',
                   'x_valid': '6e356d0507dcc16e29a64622b8092aa2',
                   'x_test': '8848f60646135d7259d0a27561863cb1',
                   'y_train': '8eb55951ca3bc6b0f36a65e433c38b2a',
                   'y_valid': 'd3cbe4cf8de4212f1053b07c4f1a7cdd',
                   'y_test': 'bdc62837a3ab9c545e1c91bd3af6bc5f'}),
 'simple mixed': ('4505ece77bb8c1632579d53dac78fe8c',
                  {'x_train': '3a042d8241355d5248ad13bd0474858b',
                   'x_valid': '5874afb9ec09eec78fe9bfb43e0c8db8',
                   'x_test': '9245a95252adf114eb0859aeac2326e3',
                   'y_train': '8eb55951ca3bc6b0f36a65e433c38b2a',
                   'y_valid': 'd3cbe4cf8de4212f1053b07c4f1a7cdd',
                   'y_test': 'bdc62837a3ab9c545e1c91bd3af6bc5f'}),
 'bias float': ('16fa9214a0556ad8a89d9774de1dcf9a',
                {'x_train': 'db17ab570257beee88a8936a349c1d29',
                 'x_valid': '6e356d0507dcc16e29a64622b8092aa2',
                 'x_test': '8848f60646135d7259d0a27561863cb1',
                 'y_train': '8eb55951ca3bc6b0f36a65e433c38b2a',
                 'protected_train': '82d90f48b711f5b39b360253739b44d8',
                 'y_valid': 'd3cbe4cf8de4212f1053b07c4f1a7cdd',
                 'protected_valid': 'd12207084e980990cfb6b880af4120f0',
                 'y_test': 'bdc62837a3ab9c545e1c91bd3af6bc5f',
                 'protected_test': 'd12207084e980990cfb6b880af4120f0'}),
 'bias mixed': ('6a230a40cffaca38601d48927e968544',
                {'x_train': '3a042d8241355d5248ad13bd0474858b',
                 'x_valid': '5874afb9ec09eec78fe9bfb43e0c8db8',
                 'x_test': '9245a95252adf114eb0859aeac2326e3',
                 'y_train': '8eb55951ca3bc6b0f36a65e433c38b2a',
                 'protected_train': '82d90f48b711f5b39b360253739b44d8',
                 'y_valid': 'd3cbe4cf8de4212f1053b07c4f1a7cdd',
                 'protected_valid': 'd12207084e980990cfb6b880af4120f0',
                 'y_test': 'bdc62837a3ab9c545e1c91bd3af6bc5f',
                 'protected_test': 'd12207084e980990cfb6b880af4120f0'}),
 'given splits': ('4505ece77bb8c1632579d53dac78fe8c',
                  {'x_train': 'fc31517d5cd20ede543f82bf09d109dc',
                   'x_valid': 'f7ffb669aeae6ec5c11ce936b3f43eb3',
                   'x_test': '308d7ea7746cbf8aae42c12a30def197',
                   'y_train': 'a4bb15e9b4744b8ba5a184a347e74ba8',
                   'y_valid': 'bdc62837a3ab9c545e1c91bd3af6bc5f',
                   'y_test': 'bdc62837a3ab9c545e1c91bd3af6bc5f'})}


FRAMES = {"float": float_frame, "mixed": mixed_frame, "many rows": lambda: spread(5000, 40)}


@pytest.mark.parametrize("frame", list(FRAMES))
def test_frame_hash_is_pinned(frame):
    assert hash_pandas_df(FRAMES[frame]()) == PINNED[f"{frame} frame"]


@pytest.mark.parametrize("frame", ["float", "mixed"])
@pytest.mark.parametrize("kind", ["simple", "bias"])
def test_dataset_checksums_are_pinned(kind, frame):
    features = FRAMES[frame]()
    dataset = (simple if kind == "simple" else bias)(features)
    assert (dataset.overall_checksum, dict(dataset.checksum)) == PINNED[f"{kind} {frame}"]


def test_dataset_made_from_given_splits_is_pinned():
    features = mixed_frame()
    names = list(features.columns)
    dataset = SimplePandasDataset(
        x_train=features.iloc[:16], y_train=TARGET.iloc[:16], x_valid=features.iloc[16:22],
        y_valid=TARGET.iloc[16:22], x_test=features.iloc[22:], y_test=TARGET.iloc[22:], feature_names=names,
        categorical_features=names, target_name="y")
    assert (dataset.overall_checksum, dict(dataset.checksum)) == PINNED["given splits"]
