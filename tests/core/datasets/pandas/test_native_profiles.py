"""A pandas dataset's histogram and data profile read natively, against the
pandas path of the same dataset: a subclass that replaces to_dataframe (or
get_feature_profile) by a call of the inherited one takes the pandas path for
every column, so both give the same result value for value, type for type."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset

# pandas' convert_dtypes warns of the cast of an infinite value to int64
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")


class PandasPathSimple(SimplePandasDataset):
    def to_dataframe(self):
        return super().to_dataframe()

    def get_feature_profile(self, *args, **kwargs):
        return super().get_feature_profile(*args, **kwargs)


class PandasPathBias(BiasPandasDataset):
    def to_dataframe(self):
        return super().to_dataframe()

    def get_feature_profile(self, *args, **kwargs):
        return super().get_feature_profile(*args, **kwargs)


def typed(value):
    """The value with the type of every part, NaN comparable to NaN and the
    sign of a zero kept."""
    if isinstance(value, (list, tuple)):
        return [typed(item) for item in value]
    if isinstance(value, float) and math.isnan(value):
        return (type(value).__name__, "nan")
    return (type(value).__name__, repr(value))


PROFILE_FIELDS = ("feature", "type", "distinct_values", "minimum", "maximum", "missing_values",
                  "missing_values_percentage", "condition")


def profile_rows(profile):
    return [[typed(getattr(feature, field)) for field in PROFILE_FIELDS] for feature in profile.feature_profiles]


def outcome(call):
    """The result of `call`, or the type and message of what it raised."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return call()
    except Exception as error:  # the pandas path's error is the expected one
        return (type(error).__name__, str(error))


def simple_pair(values, categorical):
    """The dataset of one feature `f` (and a target) on both paths."""
    x = pd.DataFrame({"f": values})
    y = pd.Series(np.arange(len(x)) % 2, name="y")
    roles = dict(feature_names=["f"], target_name="y",
                 **({"categorical_features": ["f"]} if categorical else {"continuous_features": ["f"]}))
    return SimplePandasDataset(x_train=x, y_train=y, **roles), PandasPathSimple(x_train=x, y_train=y, **roles)


BIG = 2**53
COLUMNS = {
    "missing and infinite floats": [1.5, np.nan, 2.5, -3.0, np.inf, 1.5, -np.inf, 0.25],
    "all missing": [np.nan] * 6,
    "only infinities": [np.inf, -np.inf, np.nan, np.inf],
    "one row": [4.75],
    "one integral float": [3.0],
    "constant": [7.0] * 5,
    "zero and negative zero": [0.0, -0.0, 1.0, 2.0, 0.0, 3.0],
    "negative zero alone": [-0.0, 1.5, 2.0, 3.5],
    "zero bound of either sign": [-0.0, 0.0, -1.5, -2.5],
    "integral codes with missing": [1.0, 2.0, 3.0, 2.0, 1.0, np.nan, 4.0],
    "integral floats beyond int64": [1.0, 2.0, 1e19, 3.0],
    "ints near 2**53": np.array([BIG, BIG + 1, BIG + 2, BIG + 3, 5, 2**60], dtype=np.int64),
    "int64 codes": np.array([3, 1, 3, 2, 2, 1, 1], dtype=np.int64),
    "int8": np.array([-128, 0, 127, 5, 5], dtype=np.int8),
    "uint32": np.array([0, 4_000_000_000, 7, 7], dtype=np.uint32),
    "uint64 (pandas path)": np.array([0, 2**63 + 5, 7, 7], dtype=np.uint64),
    "bool": [True, False, True, True, False],
    "float32": np.array([1.1, 2.2, np.nan, 3.3, 1.1, np.inf, 0.1], dtype=np.float32),
    "float16 (pandas path)": np.array([1.5, 2.5, np.nan], dtype=np.float16),
    "nullable Int64 (pandas path)": pd.array([1, None, 3, 4, 4], dtype="Int64"),
    "nullable Float64 (pandas path)": pd.array([1.5, None, 3.25, 4.0], dtype="Float64"),
    "categorical": pd.Categorical(["a", "b", None, "a", "c"], categories=["z", "b", "a", "c"]),
    "categorical of numbers": pd.Categorical([1.5, 2.5, 1.5, None]),
    "categorical all missing": pd.Categorical([None, None], categories=["x", "y"]),
    "text (pandas path)": ["a", "b", None, "a", "c"],
    "spread floats": np.linspace(-1e6, 1e6, 997) ** 3,
    "close huge floats": [1e16, 1e16 + 2, 1e16 + 4, 1e16 + 0.5e1],
    "close huge fractions": np.array([1.0, 1.0 + 2**-52, 1.0 + 2**-51, 1.5]),
    "many integral floats": np.arange(150, dtype=np.float64),
    "101 codes": np.arange(101) % 101,
    "100 codes": np.arange(300) % 100,
}


@pytest.mark.parametrize("categorical", [False, True], ids=["continuous", "categorical"])
@pytest.mark.parametrize("name", list(COLUMNS))
def test_simple_dataset_matches_the_pandas_path(name, categorical):
    native, reference = simple_pair(COLUMNS[name], categorical)
    for call in (lambda ds: typed(ds.histogram("f")), lambda ds: typed(ds.histogram("f", 3)),
                 lambda ds: typed(ds.histogram("f", 1)), lambda ds: typed(ds.histogram("f", 0)),
                 lambda ds: typed(ds.histogram("y")),
                 lambda ds: profile_rows(ds.generate_data_profile()),
                 lambda ds: profile_rows(ds.generate_data_profile(group_by="y")),
                 lambda ds: profile_rows(ds.generate_data_profile(group_by="f"))):
        assert outcome(lambda: call(native)) == outcome(lambda: call(reference))


def test_results_of_known_columns():
    # the pandas path itself, pinned on a few values: ranges without the
    # infinities, NaN counted missing, bins of pandas.cut
    native, _ = simple_pair([1.5, np.nan, 2.5, -3.0, np.inf, 1.5], categorical=False)
    feature = native.generate_data_profile().feature_profiles[0]
    assert (feature.minimum, feature.maximum, feature.missing_values, feature.distinct_values) == (-3.0, 2.5, 1, 6)
    assert type(feature.minimum) is np.float64 and type(feature.missing_values) is np.int64
    assert native.histogram("f", 2) == [["-3.01", "-0.25"], [1, 3]]
    codes, _ = simple_pair(np.array([3, 1, 3, 2, 2]), categorical=True)
    assert codes.histogram("f") == [["1", "2", "3"], [1, 2, 2]]
    assert codes.generate_data_profile().feature_profiles[0].distinct_values == 3


def test_empty_validation_split_and_many_rows():
    # a split without rows, and enough rows that the scans run in parts on
    # several threads
    rng = np.random.default_rng(7)
    values = rng.normal(0, 1e3, 400_000)
    values[rng.integers(0, values.size, 5_000)] = np.nan
    values[[11, 77_777, 300_001]] = [np.inf, -np.inf, np.inf]
    for column, categorical in ((values, False), (np.round(values / 500), True), (values.astype(np.float32), False),
                                (rng.integers(-5, 5, values.size), True)):
        native, reference = simple_pair(column, categorical)
        assert typed(native.histogram("f", 40)) == typed(reference.histogram("f", 40))
        assert profile_rows(native.generate_data_profile()) == profile_rows(reference.generate_data_profile())
    x = pd.DataFrame({"f": values[:50]})
    y = pd.Series(np.arange(50) % 2, name="y")
    roles = dict(feature_names=["f"], target_name="y", continuous_features=["f"])
    empty = dict(x_valid=x.iloc[:0], y_valid=y.iloc[:0])
    native = SimplePandasDataset(x_train=x, y_train=y, **empty, **roles)
    reference = PandasPathSimple(x_train=x, y_train=y, **empty, **roles)
    assert typed(native.histogram("f")) == typed(reference.histogram("f"))
    assert profile_rows(native.generate_data_profile()) == profile_rows(reference.generate_data_profile())


def test_profile_of_a_replaced_get_feature_profile_goes_through_it():
    seen = []

    class Counting(SimplePandasDataset):
        def get_feature_profile(self, afeature, feature_vals, atype, condition=None):
            seen.append((afeature, type(feature_vals).__name__))
            return super().get_feature_profile(afeature, feature_vals, atype, condition=condition)

    x = pd.DataFrame({"f": [1.0, 2.0, 3.0]})
    Counting(x_train=x, y_train=pd.Series([0, 1, 0], name="y"), feature_names=["f"], target_name="y",
             continuous_features=["f"]).generate_data_profile()
    assert seen == [("f", "list"), ("y", "list")]


def bias_frame(n=240):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({
        "age": rng.integers(18, 80, n), "score": np.round(rng.normal(0, 3, n), 2),
        "flag": rng.integers(0, 2, n).astype(bool), "grp": rng.integers(0, 4, n).astype(np.int16),
        "ratio": rng.integers(0, 5, n) / 1.0, "city": rng.choice(["rome", "oslo"], n),
        "sex": rng.choice(["F", "M"], n), "label": rng.integers(0, 2, n)})
    frame.loc[::17, "score"] = np.nan
    frame.loc[5, "score"] = np.inf
    return frame


@pytest.mark.parametrize("protected", ["sex", "grp", "ratio"])
def test_bias_dataset_matches_the_pandas_path(protected):
    frame = bias_frame()
    features = ["age", "score", "flag", "grp", "ratio", "city", "sex"]
    parts = {"train": frame.iloc[:150], "valid": frame.iloc[150:200], "test": frame.iloc[200:]}
    arguments = dict(col={"features_col": features, "cat_col": ["flag", "grp", "city", "sex"],
                          "cont_col": ["age", "score", "ratio"]},
                     target_name="label", protected_name=protected)
    for split, part in parts.items():
        arguments[f"x_{split}"] = part[features]
        arguments[f"y_{split}"] = part["label"]
        arguments[f"protected_{split}"] = part[protected]
    native, reference = BiasPandasDataset(**arguments), PandasPathBias(**arguments)
    for column in features + ["label"]:
        for bins in (15, 4):
            assert typed(outcome(lambda: native.histogram(column, bins))) == \
                typed(outcome(lambda: reference.histogram(column, bins)))
    assert outcome(lambda: native.histogram("missing")) == outcome(lambda: reference.histogram("missing"))
    for group_by in (None, "label", "city"):
        assert profile_rows(native.generate_data_profile(group_by=group_by)) == \
            profile_rows(reference.generate_data_profile(group_by=group_by))
