import re

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.datasets.builders as builders
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import bias_dataset_builder as bdb
from zorq_quorvel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder
from zorq_quorvel.core.datasets.pandas import BiasPandasDataset

SYNTH = re.compile(r"^protected_feature\d{4}$")



def fixed_text(error):
    """The fixed text of a refusal, without the sentence naming the columns
    there are or the repeated labels that follows it."""
    return str(error.value).split(" The columns are: ")[0].split(" The label")[0]

def frame(n=30, seed=0):
    rng = np.random.RandomState(seed)
    return pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "b": rng.normal(size=n),
            "sex": rng.choice(["f", "m"], size=n),
            "y": rng.randint(0, 2, size=n),
        }
    )


def params(protected):
    return BiasParams(protected, "m", "f", 1, 0)


# ------------------------------------------------------------------ package


def test_package_exports():
    ns = {}
    exec("from zorq_quorvel.core.datasets.builders import *", ns)
    assert sorted(k for k in ns if not k.startswith("__")) == ["BiasDatasetBuilder", "SimpleDatasetBuilder"]
    assert builders.__all__ == ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
    assert bdb.DatasetError is DatasetError
    assert BiasDatasetBuilder.__bases__ == (SimpleDatasetBuilder,)


# ------------------------------------------------------------------ state and setters


def test_new_and_reset_state():
    b = BiasDatasetBuilder()
    assert b.protected_data.dtype == np.int64 and b.protected_data.empty
    assert b.protected_name is None and b.retain_protected_feature is False
    assert b.splits == () and b.feature_names == []
    with pytest.raises(AttributeError):
        b.protected_training_data


def test_reset_clears_every_protected_value():
    b = BiasDatasetBuilder()
    s = pd.Series([1, 0, 1])
    b.add_protected_name("sex").set_retain_protected_feature(True).add_protected_data(s)
    b.add_protected_training_data(s).add_protected_validation_data(s).add_protected_testing_data(s)
    b.add_train_test_valid_splits((0.5, 0.5, 0.0), 11)
    assert b.reset() is b
    assert b.protected_name is None and b.retain_protected_feature is False
    assert b.protected_data is not s and b.protected_data.empty and b.protected_data.dtype == np.int64
    for attr in ("protected_training_data", "protected_validation_data", "protected_testing_data"):
        assert not hasattr(b, attr)
    assert b.random_seed == 11 and b.splits == ()


def test_reset_builder_does_not_build_with_old_protected_values():
    df = frame(10)
    b = BiasDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
    b.add_feature_training_data(df[["a", "b"]]).add_target_training_data(df["y"])
    b.add_protected_training_data(df["y"]).add_protected_validation_data(df["y"][:0])
    b.add_protected_testing_data(df["y"][:0])
    b.build()
    b.reset()
    b.add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
    b.add_feature_training_data(df[["a", "b"]]).add_target_training_data(df["y"])
    with pytest.raises(AttributeError):
        b.build()


def test_protected_setters_copy_only_the_validation_and_testing_values():
    b = BiasDatasetBuilder()
    tr, va, te = pd.Series([1, 2]), pd.Series([3, 4]), pd.Series([5, 6])
    assert b.add_protected_training_data(tr).add_protected_validation_data(va).add_protected_testing_data(te) is b
    tr[0] = va[0] = te[0] = 99
    assert b.protected_training_data[0] == 99
    assert b.protected_validation_data[0] == 3 and b.protected_testing_data[0] == 5
    b.add_protected_training_data(None)
    assert b.protected_training_data is None
    with pytest.raises(AttributeError):
        b.add_protected_validation_data(None)
    assert b.protected_validation_data[0] == 3
    assert b.set_retain_protected_feature("yes").retain_protected_feature == "yes"


def test_bias_params_without_configuration():
    assert BiasDatasetBuilder.bias_params() == BiasParams(None, None, None, None, None)
    assert BiasDatasetBuilder().bias_params() == BiasParams(None, None, None, None, None)
    record = params("sex")
    assert BiasDatasetBuilder.bias_params(record, protected="other") is record
    assert record.protected == "sex"


def test_bias_params_from_the_configuration(config):
    config(
        {
            "dataset": {
                "bias_params": {
                    "protected": "race",
                    "privileged": "w",
                    "unprivileged": "b",
                    "positive_outcome_label": 1,
                    "negative_outcome_label": 0,
                },
                "protected": "sex",
                "privileged": "m",
            }
        }
    )
    assert BiasDatasetBuilder.bias_params() == BiasParams("race", "w", "b", 1, 0)
    assert BiasDatasetBuilder.bias_params(bias_params=None) == BiasParams("sex", "m", None, None, None)
    assert BiasDatasetBuilder.bias_params(None, "col", 1, 0, 1, 0) == BiasParams("col", 1, 0, 1, 0)


# ------------------------------------------------------------------ build


def unsplit(n=30, splits=(0.6, 0.2, 0.2)):
    df = frame(n)
    b = BiasDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
    b.add_feature_data(df[["a", "b"]]).add_target_data(df["y"]).add_target_name("y")
    b.add_protected_data(df["sex"].set_axis(range(500, 500 + n))).add_protected_name("sex")
    if splits:
        b.add_train_test_valid_splits(splits)
    return df, b


def test_build_without_data_is_refused():
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        BiasDatasetBuilder().build()
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        unsplit(splits=None)[1].build()


@pytest.mark.parametrize("splits", [(0.6, 0.2, 0.2), (0.8, 0.2, 0.0), (0.8, 0.0, 0.2), (1.0, 0.0, 0.0)])
def test_build_selects_protected_rows_by_position(splits):
    df, b = unsplit(splits=splits)
    b.set_retain_protected_feature(True).set_continuous_prediction()
    ds = b.build()
    assert isinstance(ds, BiasPandasDataset)
    assert ds.protected_name == "sex" and "sex" not in ds.feature_names
    row_of = {v: i for i, v in enumerate(df["a"])}
    taken = []
    for x, prot in ((ds._x_train, ds.protected_training), (ds._x_valid, ds.protected_validation),
                    (ds._x_test, ds.protected_testing)):
        rows = [row_of[v] for v in x["a"]]
        taken += rows
        assert list(prot) == list(df["sex"].iloc[rows])
    assert sorted(taken) == list(range(len(df)))  # no row lost, none repeated
    assert ds.prediction_categorical is True  # the prediction kind is not handed on
    assert b.build()._x_train["a"].tolist() == ds._x_train["a"].tolist()


def test_build_from_ready_made_splits_needs_their_protected_values():
    df = frame(10)
    b = BiasDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
    b.add_feature_training_data(df[["a", "b"]]).add_target_training_data(df["y"])
    b.add_protected_data(df["sex"])
    with pytest.raises(AttributeError, match="protected_training_data"):
        b.build()
    empty = pd.Series([], dtype=np.int64)
    b.add_protected_training_data(df["sex"]).add_protected_validation_data(empty).add_protected_testing_data(empty)
    ds = b.build()
    assert ds.col == {"features_col": ["a", "b"], "cat_col": [], "cont_col": ["a", "b"]}
    assert ds.col["features_col"] is b.feature_names
    assert list(ds.protected_training) == list(df["sex"])


# ------------------------------------------------------------------ from data frames


def test_from_dataframe_synthesises_a_protected_column_on_a_copy():
    df = frame()
    original = df.copy()
    b = BiasDatasetBuilder.from_dataframe(df, target_feature="y", cat_features=["sex"])
    pd.testing.assert_frame_equal(df, original)
    assert SYNTH.match(b.protected_name)
    assert b.protected_name not in b.feature_names and b.feature_names == ["a", "b", "sex"]
    assert len(b.protected_data) == len(df) and set(b.protected_data) <= {0, 1}
    again = BiasDatasetBuilder.from_dataframe(df, target_feature="y", cat_features=["sex"])
    assert again.protected_name == b.protected_name and list(again.protected_data) == list(b.protected_data)
    other = BiasDatasetBuilder.from_dataframe(df, target_feature="y", cat_features=["sex"], random_seed=7)
    assert list(other.protected_data) != list(b.protected_data)
    ds = b.build()
    assert ds.protected_name == b.protected_name and ds.number_of_samples == len(df)


def test_from_dataframe_with_a_named_protected_column():
    df = frame()
    cats = ["sex"]
    b = BiasDatasetBuilder.from_dataframe(df, target_feature="y", cat_features=cats, protected_feature="sex")
    assert cats == ["sex"]  # the caller's list is not changed
    assert b.feature_names == ["a", "b"] and b.categorical_features == []
    assert b.protected_name == "sex" and list(b.protected_data) == list(df["sex"])
    kept = BiasDatasetBuilder.from_dataframe(
        df, target_feature="y", cat_features=cats, protected_feature="sex", retain_protected_feature=True
    )
    assert kept.feature_names == ["a", "b", "sex"] and kept.categorical_features == ["sex"]
    assert kept.retain_protected_feature is False  # the argument is not stored
    ds = kept.build()
    assert "sex" in ds.feature_names and ds.protected_name == "sex"


@pytest.mark.parametrize(
    "x, kwargs, message",
    [
        ("dup", {"protected_feature": "zz"}, "Protected feature zz not present in dataframe."),
        ("ok", {"protected_feature": "y", "target_feature": "y"}, "Target feature y not present in dataframe."),
        ("ok", {"protected_feature": "sex", "id_features": ["sex"]}, "The features {'sex'} are not in the set"),
    ],
)
def test_from_dataframe_refusals(x, kwargs, message):
    df = frame()
    if x == "dup":
        df = pd.concat([df, df["a"]], axis=1)
    with pytest.raises(DatasetError) as e:
        BiasDatasetBuilder.from_dataframe(df, cat_features=["sex"], **kwargs)
    # the fixed text first; an absent column is followed by the columns there are
    assert str(e.value).startswith(message)
    if "not present" in message:
        assert str(e.value)[len(message):].startswith(" The columns are: 'a', ")


def test_from_split_dataframes_never_writes_into_the_callers_frames():
    df = frame(20)
    parts = [df.iloc[:12], df.iloc[12:16], df.iloc[16:].set_axis(range(70, 74))]
    originals = [p.copy() for p in parts]
    b = BiasDatasetBuilder.from_split_dataframes(*parts, target_feature="y", cat_features=["sex"])
    for p, o in zip(parts, originals):
        pd.testing.assert_frame_equal(p, o)
    name = b.protected_name
    assert SYNTH.match(name) and name not in b.feature_names
    assert [len(b.protected_training_data), len(b.protected_validation_data), len(b.protected_testing_data)] == [
        12, 4, 4]
    assert list(b.protected_testing_data.index) == list(range(70, 74))
    assert set(pd.concat([b.protected_training_data, b.protected_testing_data])) <= {0, 1}
    # a failing call leaves the frames alone as well
    with pytest.raises(DatasetError):
        BiasDatasetBuilder.from_split_dataframes(*parts, target_feature="zz")
    for p, o in zip(parts, originals):
        pd.testing.assert_frame_equal(p, o)
    # retained, the synthesised column reaches the features, not the caller
    kept = BiasDatasetBuilder.from_split_dataframes(*parts, target_feature="y", cat_features=["sex"],
                                                    retain_protected_feature=True)
    assert kept.feature_names[-1] == name
    for p, o in zip(parts, originals):
        pd.testing.assert_frame_equal(p, o)
    ds = b.build()
    assert ds.number_of_samples == 20 and list(ds.protected_validation) == list(b.protected_validation_data)


def test_from_split_dataframes_converts_protected_values_per_split():
    df = frame(12)
    df["g"] = ["1", "0"] * 6
    tr, te = df.iloc[:8].copy(), df.iloc[8:].copy()
    te["g"] = ["x", "y", "x", "y"]
    b = BiasDatasetBuilder.from_split_dataframes(tr, None, te, target_feature="y", protected_feature="g",
                                                 cat_features=["sex", "g"])
    assert b.protected_training_data.dtype == np.int64
    assert list(b.protected_testing_data) == ["x", "y", "x", "y"]
    assert b.protected_validation_data.empty and b.protected_validation_data.dtype == np.int64
    assert "g" not in b.feature_names and b.categorical_features == ["sex"]


@pytest.mark.parametrize(
    "parts, message",
    [
        (("t", "v", "t"), "Protected feature g not present in validation dataframe."),
        ((None, "t", "v"), "Protected feature g not present in testing dataframe."),
        (("v", None, None), "Protected feature g not present in training dataframe."),
    ],
)
def test_from_split_dataframes_missing_protected_column(parts, message):
    df = frame(12)
    with_g, without_g = df.assign(g=1), df
    frames = [None if p is None else (with_g if p == "t" else without_g) for p in parts]
    with pytest.raises(DatasetError) as e:
        BiasDatasetBuilder.from_split_dataframes(*frames, protected_feature="g")
    assert fixed_text(e) == message


# ------------------------------------------------------------------ arrays


def test_from_arrays():
    df = frame(30)
    df["sex"] = (df["sex"] == "m").astype(float)
    x, names = df.to_numpy(), list(df.columns)
    b = BiasDatasetBuilder.from_nparray(x, names, target_feature="y", protected_feature="sex")
    assert isinstance(b, BiasDatasetBuilder) and b.splits == (0.6, 0.2, 0.2)
    assert b.feature_names == ["a", "b"] and b.protected_name == "sex"
    split = BiasDatasetBuilder.from_split_nparrays(x[:20], x[20:25], x[25:], names, target_feature="y")
    again = BiasDatasetBuilder.from_split_nparrays(x[:20], x[20:25], x[25:], names, target_feature="y")
    assert SYNTH.match(split.protected_name) and split.protected_name == again.protected_name
    assert list(split.protected_training_data) == list(again.protected_training_data)
    with pytest.raises(DatasetError, match="in the validation array."):
        BiasDatasetBuilder.from_split_nparrays(x[:20], x[20:25, :3], x[25:], names)


# ------------------------------------------------------------------ configured entry points


def test_dataset_synthesises_a_protected_column_by_default():
    df = frame(40)
    ds = BiasDatasetBuilder.dataset(features=df, label="y", cat_col=["sex"])
    assert isinstance(ds, BiasPandasDataset)
    assert SYNTH.match(ds.protected_name) and ds.protected_name not in ds.feature_names
    assert ds.number_of_training_samples == 32 and ds.number_of_validation_samples == 8
    assert ds.number_of_testing_samples == 0


def test_dataset_with_bias_params_and_positional_target():
    df = frame(40)
    features, target = df[["a", "b", "sex"]], df[["y"]].set_axis(range(100, 140))
    ds = BiasDatasetBuilder.dataset(features=features, target=target, cat_col=["sex"], bias_params=params("sex"))
    assert ds.protected_name == "sex" and "sex" not in ds.feature_names
    assert ds.number_of_samples == 40  # paired by position, whatever the labels
    kept = BiasDatasetBuilder.dataset(features=df, label="y", cat_col=["sex"], bias_params=params("sex"),
                                      remove_protected_from_features=False)
    assert "sex" in kept.feature_names


def test_dataset_takes_bias_params_from_the_configuration(config):
    df = frame(40)
    config(
        {
            "dataset": {
                "label": "y",
                "cat_col": ["sex"],
                "bias_params": {
                    "protected": "sex",
                    "privileged": "m",
                    "unprivileged": "f",
                    "positive_outcome_label": 1,
                    "negative_outcome_label": 0,
                },
            }
        }
    )
    ds = BiasDatasetBuilder.dataset(features=df)
    assert ds.protected_name == "sex" and ds.target_name == "y"
    ds = BiasDatasetBuilder.dataset(features=df, bias_params=None)
    assert SYNTH.match(ds.protected_name)


def test_datasets_leaves_the_callers_frames_alone():
    df = frame(30)
    f = df.iloc[:20]
    original = f.copy()
    ds = BiasDatasetBuilder.datasets(training_features=f, validation_features=df.iloc[20:], label="y",
                                     cat_col=["sex"])
    pd.testing.assert_frame_equal(f, original)
    assert SYNTH.match(ds.protected_name)
    assert ds.number_of_training_samples == 20 and ds.number_of_validation_samples == 10


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"validation_target": "mixed"}, "No validation features provided for validation target."),
        ({"training_features": "mixed"}, "Columns ['m'] of your training dataframe contain mixed types."),
        ({"training_features": "clean", "training_target": "mixed"},
         "Columns ['m'] of your training target dataframe contain mixed types."),
    ],
)
def test_datasets_refusals(kwargs, message):
    frames = {"mixed": pd.DataFrame({"m": [1, "a", 2.5]}), "clean": pd.DataFrame({"k": [1.0, 2.0, 3.0]})}
    with pytest.raises(ValueError) as e:
        BiasDatasetBuilder.datasets(**{k: frames[v] for k, v in kwargs.items()})
    assert str(e.value).startswith(message)


def test_subclass_keeps_the_bias_builder_for_configured_entry_points():
    class Mine(BiasDatasetBuilder):
        pass

    df = frame(40)
    assert type(Mine.from_dataframe(df, target_feature="y", cat_features=["sex"])) is Mine
    assert isinstance(Mine.dataset(features=df, label="y", cat_col=["sex"]), BiasPandasDataset)


def test_bias_dataset_from_the_sample_data():
    from zorq_quorvel.core.utils import load_sample

    adult = load_sample("adult.csv")
    protected = next(c for c in adult.columns if c.strip().lower() in ("sex", "gender", "race"))
    label = adult.columns[-1]
    ds = BiasDatasetBuilder.dataset(features=adult, label=label, bias_params=params(protected))
    assert ds.protected_name == protected and protected not in ds.feature_names
    assert ds.number_of_samples == len(adult)
    assert sorted(ds.protected.unique()) == sorted(adult[protected].unique())


# ------------------------------------------------------------------ frames the bias builder refuses


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda dup: BiasDatasetBuilder.from_dataframe(dup, target_feature="y", protected_feature="sex"),
         "Duplicate columns in dataframe."),
        (lambda dup: BiasDatasetBuilder.from_dataframe(dup, target_feature="y", protected_feature="sex",
                                                       retain_protected_feature=True),
         "Duplicate columns in dataframe."),
        (lambda dup: BiasDatasetBuilder.from_split_dataframes(dup, target_feature="y", protected_feature="sex"),
         "Duplicate columns in training dataframe."),
        (lambda dup: BiasDatasetBuilder.from_split_dataframes(frame(), None, dup, target_feature="y",
                                                              protected_feature="sex"),
         "Duplicate columns in testing dataframe."),
        (lambda dup: BiasDatasetBuilder.dataset(features=dup, label="y", bias_params=params("sex")),
         "Duplicate columns in dataframe."),
        (lambda dup: BiasDatasetBuilder.datasets(training_features=dup, label="y", bias_params=params("sex")),
         "Duplicate columns in training dataframe."),
    ],
)
def test_duplicate_columns_are_a_dataset_error(call, message):
    df = frame()
    dup = pd.concat([df, df["sex"]], axis=1)  # the protected column twice
    with pytest.raises(DatasetError) as e:
        call(dup)
    assert fixed_text(e) == message


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda df: BiasDatasetBuilder.dataset(features=df.values.tolist()), TypeError,
         "The argument features must be a pandas DataFrame, not list."),
        (lambda df: BiasDatasetBuilder.dataset(features=df, target="y"), TypeError, "pass label='y'"),
        (lambda df: BiasDatasetBuilder.from_split_dataframes(df, df.values), TypeError,
         "The argument validation must be a pandas DataFrame, not ndarray."),
        (lambda df: BiasDatasetBuilder.dataset(features=df.set_axis(pd.MultiIndex.from_product([["g"], df.columns]),
                                                                    axis=1)),
         DatasetError, "several levels"),
    ],
)
def test_data_of_the_wrong_kind_is_refused_in_words(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(frame())


def test_integer_column_labels_with_a_protected_column():
    df = frame(40).set_axis([0, 1, 2, 3], axis=1)
    ds = BiasDatasetBuilder.dataset(features=df, label=3, cat_col=[2], bias_params=params(2))
    assert ds.protected_name == 2 and list(ds.feature_names) == [0, 1]
