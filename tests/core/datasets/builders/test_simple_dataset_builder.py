import inspect
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import simple_dataset_builder as sdb
from zorq_quorvel.core.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder
from zorq_quorvel.core.datasets.pandas import SimplePandasDataset



def fixed_text(error):
    """The fixed text of a refusal, without the sentence naming the columns
    there are or the repeated labels that follows it."""
    return str(error.value).split(" The columns are: ")[0].split(" The label")[0]

def frame(n=20, seed=0):
    rng = np.random.RandomState(seed)
    return pd.DataFrame(
        {
            "a": rng.normal(size=n),
            "b": rng.normal(size=n),
            "c": rng.randint(0, 100, size=n).astype(float),
            "y": rng.randint(0, 2, size=n),
        }
    )


def positions(ds):
    """Rows of each split, identified by the original value of column 'a'."""
    return [list(x["a"]) for x in (ds._x_train, ds._x_valid, ds._x_test)]


# ------------------------------------------------------------------ state and setters


def test_new_builder_is_in_reset_state_and_shares_nothing():
    b1, b2 = SimpleDatasetBuilder(), SimpleDatasetBuilder()
    assert b1.splits == () and not hasattr(b1, "random_seed")
    assert b1.target_categorical is True and b1.prediction_categorical is True
    assert b1.name == "" and b1.target_name == "" and b1.prediction_name is None
    for s in (b1.target_data, b1.training_target, b1.validation_target, b1.test_target):
        assert isinstance(s, pd.Series) and s.dtype == np.int64 and len(s) == 0
    for attr in ("feature_data", "training_data", "feature_names", "categorical_features", "id_features"):
        assert getattr(b1, attr) is not getattr(b2, attr)


@pytest.mark.parametrize(
    "adder, keyword, attr",
    [
        ("add_name", "dataset_name", "name"),
        ("add_target_name", "target_name", "target_name"),
        ("add_prediction_name", "prediction_name", "prediction_name"),
        ("add_feature_names", "feature_names", "feature_names"),
        ("add_feature_training_data", "training_data", "training_data"),
        ("add_target_training_data", "target_training_data", "training_target"),
        ("add_prediction_training_data", "training_data", "training_prediction"),
        ("add_feature_validation_data", "validation_data", "validation_data"),
        ("add_target_validation_data", "target_validation_data", "validation_target"),
        ("add_prediction_validation_data", "validation_data", "validation_prediction"),
        ("add_feature_test_data", "test_data", "test_data"),
        ("add_target_test_data", "target_test_data", "test_target"),
        ("add_prediction_test_data", "test_data", "test_prediction"),
        ("add_feature_data", "feature_data", "feature_data"),
        ("add_target_data", "target_data", "target_data"),
        ("add_prediction_data", "prediction_data", "prediction_data"),
    ],
)
def test_adder_stores_its_argument_itself_and_chains(adder, keyword, attr):
    b = SimpleDatasetBuilder()
    value = object()
    assert getattr(b, adder)(**{keyword: value}) is b
    assert getattr(b, attr) is value


def test_kind_flags_and_reset():
    b = SimpleDatasetBuilder()
    assert b.set_continuous_target() is b and b.target_categorical is False
    b.set_categorical_target()
    assert b.target_categorical is True
    b.set_continuous_prediction()
    assert b.prediction_categorical is False
    names = b.feature_names
    b.add_train_test_valid_splits((0.7, 0.2, 0.1), 5).add_name("n").add_feature_names(["a"])
    assert b.reset() is b
    assert b.splits == () and b.random_seed == 5  # the seed survives a reset
    assert b.name == "" and b.feature_names == [] and b.feature_names is not names
    assert b.prediction_categorical is True


@pytest.mark.parametrize(
    "given, seed, stored",
    [
        ((3, 1, 1), 7, (0.6, 0.2, 0.2)),
        # summed left to right without compensation on every interpreter: 0.9999999999999999
        ((0.7, 0.2, 0.1), 2, (0.7000000000000001, 0.20000000000000004, 0.10000000000000002)),
        ((0.5, 0.3, 0.1, 0.1), 2, (0.5, 0.3, 0.1, 0.1)),
        ((1, 1, 1, 1), 2, (0.25, 0.25, 0.25)),
        ((60, 20, 20), 2, (0.6, 0.2, 0.2)),
    ],
)
def test_split_proportions_are_normalised(given, seed, stored):
    b = SimpleDatasetBuilder().add_train_test_valid_splits(given, seed)
    assert b.splits == stored and b.random_seed == seed


def test_split_proportions_summing_to_one_are_kept_as_given():
    b = SimpleDatasetBuilder().add_train_test_valid_splits()
    assert b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2
    lst = [0.6, 0.2, 0.2]
    assert SimpleDatasetBuilder().add_train_test_valid_splits(lst).splits is lst


@pytest.mark.parametrize("given, exc", [((0, 0, 0), ZeroDivisionError), ((0.5, 0.25), IndexError), ((), IndexError)])
def test_unusable_split_proportions_leave_the_builder_unchanged(given, exc):
    b = SimpleDatasetBuilder().add_train_test_valid_splits((0.5, 0.5, 0.0), 9)
    with pytest.raises(exc):
        b.add_train_test_valid_splits(given, 1)
    assert b.splits == (0.5, 0.5, 0.0) and b.random_seed == 9


def test_declared_interface():
    assert issubclass(DatasetError, Exception) and DatasetError.__doc__ == "Base class for dataset errors"
    assert DatasetError.__module__ == sdb.__name__
    sig = inspect.signature(SimpleDatasetBuilder.dataset)
    assert list(sig.parameters)[:3] == ["features", "target", "label"]
    assert sig.parameters["train_valid_test_splits"].default == (0.8, 0.2, 0.0)
    assert list(inspect.signature(SimpleDatasetBuilder.datasets).parameters)[-1] == "register_creation"
    assert isinstance(SimpleDatasetBuilder.__dict__["from_dataframe"], classmethod)
    assert isinstance(SimpleDatasetBuilder.__dict__["smart_convert_dataframe"], staticmethod)


# ------------------------------------------------------------------ column roles


def roles(b):
    return (sorted(b.categorical_features), sorted(b.continuous_features), b.id_features, b.date_features)


def test_measurement_roles_complement_each_other():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "c"])
    cat = b.categorical_features
    b.add_categorical_features(["a"])
    assert roles(b) == (["a"], ["b", "c"], [], [])
    b.add_continuous_features(["b", "b"])
    assert b.continuous_features == ["b"]
    assert roles(b) == (["a", "c"], ["b"], [], [])
    assert b.categorical_features is cat  # refilled in place
    b.add_categorical_features(["b", "b"])
    assert b.categorical_features == ["b", "b"]


def test_identifier_and_date_roles_are_exclusive():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "d"])
    b.add_categorical_features(["a", "d"])
    b.add_id_features(["d"])
    assert roles(b) == (["a"], ["b"], ["d"], [])
    b.add_date_features(["d"])
    assert roles(b) == (["a"], ["b"], [], ["d"])
    b.add_id_features(["d"])
    assert roles(b) == (["a"], ["b"], ["d"], [])


def test_role_setter_refuses_unknown_names_without_change():
    b = SimpleDatasetBuilder()
    assert b.add_categorical_features([]) is b
    b.add_feature_names(["a"]).add_categorical_features(["a"])
    with pytest.raises(DatasetError) as e:
        b.add_continuous_features(["a", "zip"])
    assert str(e.value) == "The features {'zip'} are not in the set"
    assert b.categorical_features == ["a"] and b.continuous_features == []


def test_smart_convert_dataframe():
    df = pd.DataFrame(
        {
            "num": ["1", "2", "3"],
            "words": ["1", "x", "3"],
            "when": ["2020-01-02", "2021-03-04", "junk"],
            "other": ["2020-01-02", "2021-03-04", "2022-05-06"],
            "ts": pd.to_datetime(["2020-01-01"] * 3),
        }
    )
    assert SimpleDatasetBuilder.smart_convert_dataframe(df, None, True) is None
    assert df["num"].dtype == np.int64 and df["words"].tolist() == ["1", "x", "3"]
    assert df["when"].dtype == object  # no date features named: nothing becomes a date
    SimpleDatasetBuilder().smart_convert_dataframe(df, ["when", "ts", "absent"], True)
    assert pd.api.types.is_datetime64_any_dtype(df["when"]) and pd.isna(df["when"][2])
    assert pd.api.types.is_datetime64_any_dtype(df["ts"]) and df["other"].dtype == object
    mismatch = pd.DataFrame({"d": ["2020-01-02", "2021-03-04"]})
    SimpleDatasetBuilder.smart_convert_dataframe(mismatch, ["d"], True, "%d/%m/%Y")
    assert mismatch["d"].isna().all()



@pytest.mark.parametrize(
    "values, dtype",
    [
        ([True, False, None], "boolean"),  # a Spark boolean column with nulls after toPandas()
        ([True, np.nan, False], "boolean"),  # read_csv of True/False with gaps
        ([np.True_, pd.NA, np.False_], "boolean"),
        ([True, False], "bool"),
        ([True, 1, None], "float64"),  # numbers among the truth values: numbers
        ([None, None], "float64"),
        (pd.array(["x", None], dtype="string"), "string"),
    ],
)
def test_smart_convert_keeps_truth_values_with_gaps_as_truth_values(values, dtype):
    df = pd.DataFrame({"v": values if isinstance(values, pd.api.extensions.ExtensionArray) else pd.Series(values, dtype=object)})
    SimpleDatasetBuilder.smart_convert_dataframe(df, None)
    assert str(df["v"].dtype) == dtype
    if dtype == "boolean":
        pd.testing.assert_series_equal(df["v"], pd.Series(pd.array(values, dtype="boolean"), name="v"))


TRUTH_ROWS = [True, None, False, True, False, True, False, None]


def truth_frame(member):
    """Eight rows with a truth-value column `member` held as given."""
    return pd.DataFrame({"member": member, "x": np.arange(8.0), "g": list("pupupupu"), "y": [0, 1] * 4})


def truth_dataset(kind, frame, whole):
    """The dataset of `kind` built from `frame` in one piece or in three splits
    (the middle one without a missing value)."""
    keywords = dict(target_feature="y")
    if kind == "bias":
        from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder as builder
        keywords["protected_feature"] = "g"
    else:
        builder = SimpleDatasetBuilder
    if whole:
        return builder.from_dataframe(frame, **keywords).build()
    parts = [frame.iloc[:4], frame.iloc[4:7], frame.iloc[7:]]
    # the last split's only value is missing: stacking it must not lean on
    # pandas' deprecated choice of dtype (a FutureWarning)
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        return builder.from_split_dataframes(*parts, **keywords).build()


@pytest.mark.parametrize("whole", [True, False])
@pytest.mark.parametrize("kind", ["simple", "bias"])
def test_truth_values_held_as_objects_build_the_dataset_of_the_boolean_column(kind, whole):
    """True/False/None as objects (what toPandas() and read_csv give) answer as
    the same column given as boolean: its type, role, categories, conditions
    and checksum, before and after a pickled round trip."""
    import pickle

    as_objects = truth_dataset(kind, truth_frame(pd.Series(TRUTH_ROWS, dtype=object)), whole)
    as_boolean = truth_dataset(kind, truth_frame(pd.array(TRUTH_ROWS, dtype="boolean")), whole)
    for ds in (as_objects, pickle.loads(pickle.dumps(as_objects))):
        assert str(ds.all_features["member"].dtype) == "boolean"
        assert ds.is_categorical_feature("member") and as_boolean.is_categorical_feature("member")
        assert ds.get_feature_categories("member") == as_boolean.get_feature_categories("member")
        for condition in ("member == True", "member != True", "member == 1", "member > 0.5", "not member == True"):
            assert ds.filter_count(condition) == as_boolean.filter_count(condition), condition
        assert ds.overall_checksum == as_boolean.overall_checksum


# ------------------------------------------------------------------ build


def filled(n=20, splits=(0.6, 0.2, 0.2), seed=2, prediction=False):
    df = frame(n)
    b = SimpleDatasetBuilder()
    b.add_feature_names(["a", "b", "c"]).add_feature_data(df[["a", "b", "c"]]).add_target_data(df["y"])
    b.add_target_name("y").add_continuous_features(["a", "b", "c"])
    if prediction:
        b.add_prediction_name("p").add_prediction_data(pd.Series(np.arange(n) * 10, name="p"))
    if splits is not None:
        b.add_train_test_valid_splits(splits, seed)
    return df, b


def test_build_without_data_is_refused():
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        SimpleDatasetBuilder().build()
    # unsplit data without proportions is no source either
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        filled(splits=None)[1].build()


def test_build_splits_by_position_and_is_repeatable():
    df, b = filled(prediction=True)
    b.add_target_data(df["y"].set_axis(range(100, 120)))  # labels differ, positions agree
    ds1, ds2 = b.build(), b.build()
    assert isinstance(ds1, SimplePandasDataset) and ds1 is not ds2
    assert positions(ds1) == positions(ds2)
    assert [len(p) for p in positions(ds1)] == [12, 4, 4]
    # targets and predictions follow their feature rows
    a_to_row = {v: i for i, v in enumerate(df["a"])}
    rows = [a_to_row[v] for v in ds1._x_train["a"]]
    assert list(ds1._y_train) == list(df["y"].iloc[rows])
    assert list(ds1._prediction_train) == [r * 10 for r in rows]
    assert b.splits == (0.6, 0.2, 0.2) and len(b.feature_data) == 20  # builder unchanged


@pytest.mark.parametrize(
    "splits",
    [(0.6, 0.2, 0.2), (0.8, 0.2, 0.0), (0.8, 0.0, 0.2), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.5, 0.25, 0.25)],
)
@pytest.mark.parametrize("n", [10, 37])
def test_build_never_loses_or_repeats_a_row(splits, n):
    df, b = filled(n, splits)
    ds = b.build()
    taken = sum(positions(ds), [])
    assert sorted(taken) == sorted(df["a"])
    assert ds.number_of_samples == n


def test_build_refuses_a_split_that_drops_rows(monkeypatch):
    monkeypatch.setattr(sdb, "split_dataset", lambda df, s, r: ((0, 1, 2), (3,), (5,)))
    with pytest.raises(DatasetError, match="every row"):
        filled(n=6)[1].build()


def test_build_split_source_wins_over_ready_made_splits():
    df, b = filled()
    b.add_feature_training_data(df[["a", "b", "c"]].head(3)).add_target_training_data(df["y"].head(3))
    assert b.build().number_of_samples == 20
    # without unsplit rows the ready-made splits are used
    b2 = SimpleDatasetBuilder().add_train_test_valid_splits()
    b2.add_feature_names(["a", "b", "c"]).add_continuous_features(["a", "b", "c"]).add_target_name("y")
    b2.add_feature_validation_data(df[["a", "b", "c"]]).add_target_validation_data(df["y"])
    ds = b2.build()
    assert ds.number_of_validation_samples == 20 and ds.number_of_training_samples == 0
    assert ds._prediction_valid.empty


def test_build_without_target_rows_propagates_index_error():
    b = SimpleDatasetBuilder().add_feature_names(["a"]).add_continuous_features(["a"])
    b.add_feature_data(pd.DataFrame({"a": range(10)})).add_train_test_valid_splits()
    with pytest.raises(IndexError):
        b.build()


# ------------------------------------------------------------------ from data frames


def test_from_dataframe_fills_a_builder_of_the_called_class():
    class Mine(SimpleDatasetBuilder):
        pass

    df = frame(30)
    df["txt"] = df["c"].astype(int).astype(str)  # numeric text becomes numbers
    original = df.copy()
    b = Mine.from_dataframe(df, target_feature="y", cat_features=["y"], dataset_name="d", random_seed=4)
    assert type(b) is Mine
    pd.testing.assert_frame_equal(df, original)  # the caller's frame is untouched
    assert b.feature_names == ["a", "b", "c", "txt"] and b.target_name == "y" and b.name == "d"
    assert b.feature_data["txt"].dtype == np.int64
    assert b.splits == (0.6, 0.2, 0.2) and b.random_seed == 4
    assert b.target_categorical is True and b.categorical_features == []
    assert sorted(b.continuous_features) == ["a", "b", "c", "txt"]
    assert list(b.target_data) == list(df["y"]) and b.prediction_data is None
    assert isinstance(b.build(), SimplePandasDataset)


@pytest.mark.parametrize("prediction", [None, "p"])
def test_the_builder_of_a_frame_shares_nothing_with_it(prediction):
    """The builder works on its own rows: writing into the caller's frame
    after from_dataframe changes nothing that it builds."""
    df = frame(30)
    df["p"] = (df["a"] > 0).astype(int)
    features = ["a", "b", "c"] if prediction else ["a", "b", "c", "p"]
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature="y", prediction_feature=prediction,
                                            cont_features=features, random_seed=4)
    expected = SimpleDatasetBuilder.from_dataframe(df.copy(), target_feature="y", prediction_feature=prediction,
                                                   cont_features=features, random_seed=4).build()
    df.iloc[:, :] = -1
    built = b.build()
    assert built.checksum == expected.checksum
    pd.testing.assert_frame_equal(built.to_dataframe(), expected.to_dataframe())


def test_from_dataframe_defaults_to_the_last_column_as_target():
    df = pd.DataFrame(np.random.RandomState(0).normal(size=(50, 4)))
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature="")
    assert b.target_name == 3 and b.feature_names == [0, 1, 2]
    assert b.target_categorical is False


@pytest.mark.parametrize("n, categorical", [(500, False), (5000, True)])
def test_target_kind_is_guessed_from_its_values(n, categorical):
    df = frame(n)
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature="y", cont_features=["a", "b", "c"])
    assert b.target_categorical is categorical


def test_from_dataframe_roles():
    df = frame(40)
    df["p"] = df["y"]
    df["d"] = pd.date_range("2020-01-01", periods=40)
    df["i"] = range(40)
    b = SimpleDatasetBuilder.from_dataframe(
        df,
        target_feature="y",
        prediction_feature="p",
        cat_features=["c", "a"],
        cont_features=["a", "b"],
        id_features=["i"],
        date_features=["d", "i"],
    )
    assert b.feature_names == ["a", "b", "c", "d", "i"]
    assert sorted(b.categorical_features) == ["a", "c"]  # named in both: categorical
    assert b.continuous_features == ["b"]
    assert b.id_features == [] and b.date_features == ["d", "i"]  # dates are set after identifiers
    assert b.prediction_name == "p" and list(b.prediction_data) == list(df["y"])
    ds = b.build()
    assert ds.prediction_name == "p"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target_feature": "zz"}, "Target feature zz not present in dataframe."),
        ({"prediction_feature": "pp"}, "Prediction feature pp not present in dataframe."),
        ({"cat_features": ["zz"]}, "Categorical features specified that are not present in dataframe."),
        ({"cat_features": ["y2"], "prediction_feature": "y2", "target_feature": "y"}, "Categorical features specified that are not present in dataframe."),
        ({"id_features": ["zz"], "cat_features": []}, "The features {'zz'} are not in the set"),
    ],
)
def test_from_dataframe_refusals(kwargs, message):
    df = frame()
    df["y2"] = df["y"]
    with pytest.raises(DatasetError) as e:
        SimpleDatasetBuilder.from_dataframe(df, **kwargs)
    assert fixed_text(e) == message


def test_from_dataframe_refuses_duplicates_and_empty_frames():
    df = frame()
    with pytest.raises(DatasetError, match=r"^Duplicate columns in dataframe\. The label 'a' \(2 columns\) is given "
                                           r"to several columns"):
        SimpleDatasetBuilder.from_dataframe(pd.concat([df, df["a"]], axis=1))
    with pytest.raises(DatasetError, match="No feature data provided."):
        SimpleDatasetBuilder.from_dataframe(df.iloc[:0])


def split_frames(sizes=(6, 2, 2)):
    full = frame(sum(sizes))
    cuts = np.cumsum((0,) + sizes)
    return full, [full.iloc[cuts[i] : cuts[i + 1]].set_axis(range(50, 50 + sizes[i])) for i in range(3)]


def test_from_split_dataframes_keeps_the_parts():
    full, (tr, va, te) = split_frames()
    originals = [f.copy() for f in (tr, va, te)]
    b = SimpleDatasetBuilder.from_split_dataframes(tr, va, te, target_feature="y", prediction_feature="c")
    for f, o in zip((tr, va, te), originals):
        pd.testing.assert_frame_equal(f, o)
    assert b.feature_names == ["a", "b"] and b.splits == ()
    assert list(b.training_data["a"]) == list(full["a"][:6]) and list(b.training_data.index) == list(range(6))
    assert list(b.validation_target) == list(full["y"][6:8])
    assert list(b.test_prediction) == list(full["c"][8:])
    ds = b.build()
    assert [len(p) for p in positions(ds)] == [6, 2, 2]


@pytest.mark.parametrize("parts", [(0, 1), (0, 2), (1,)])
def test_from_split_dataframes_keeps_the_dtypes_when_a_part_is_missing(parts):
    """A missing split must not turn truth values and nullable columns into
    objects (a condition then answers otherwise than on the same rows in one
    frame)."""
    full = pd.DataFrame({"flag": [True, False, True, False], "b": pd.array([True, None, False, True], dtype="boolean"),
                         "i": pd.array([1, None, 3, 4], dtype="Int64"), "y": [0, 1, 0, 1]})
    given = [None, None, None]
    for split, rows in zip(parts, ([0, 1], [2, 3]) if len(parts) == 2 else ([0, 1, 2, 3],)):
        given[split] = full.iloc[rows]
    ds = SimpleDatasetBuilder.from_split_dataframes(*given, target_feature="y").build()
    assert dict(ds.all_features.dtypes.astype(str)) == {"flag": "bool", "b": "boolean", "i": "Int64"}
    assert ds.filter_count("b != True") == 1 and ds.filter_count("flag > 0.5") == 2


def test_from_split_dataframes_with_one_part_and_default_target():
    df = pd.DataFrame(np.random.RandomState(1).normal(size=(30, 4)))
    b = SimpleDatasetBuilder.from_split_dataframes(testing=df)
    assert b.target_name == "3" and len(b.training_data) == 0 and len(b.test_data) == 30
    ds = b.build()
    assert ds.number_of_testing_samples == 30


@pytest.mark.parametrize(
    "parts, kwargs, message",
    [
        ((None, None, None), {}, "No feature data provided."),
        ("dup-train", {}, "Duplicate columns in training dataframe."),
        ("extra-valid", {}, "Validation dataframe contains columns not in training dataframe"),
        ("extra-test", {}, "Testing dataframe contains columns not in training dataframe"),
        ("ok", {"target_feature": ""}, "Target feature  not present in dataframes."),
        ("ok", {"prediction_feature": "pp"}, "Prediction feature pp not present in dataframe."),
        ("empty", {}, "No feature data provided."),
    ],
)
def test_from_split_dataframes_refusals(parts, kwargs, message):
    _, (tr, va, te) = split_frames()
    if parts == "dup-train":
        parts = (pd.concat([tr, tr["a"]], axis=1), va, te)
    elif parts == "extra-valid":
        parts = (tr, va.assign(z=1), te)
    elif parts == "extra-test":
        parts = (tr, va, te.assign(z=1))
    elif parts == "ok":
        parts = (tr, va, te)
    elif parts == "empty":
        parts = (tr.iloc[:0], None, None)
    with pytest.raises(DatasetError) as e:
        SimpleDatasetBuilder.from_split_dataframes(*parts, **kwargs)
    assert fixed_text(e) == message


# ------------------------------------------------------------------ arrays


def test_from_nparray_and_from_split_nparrays():
    x = frame(30).to_numpy()
    names = ["a", "b", "c", "y"]
    b = SimpleDatasetBuilder.from_nparray(x, names, target_feature="y")
    assert isinstance(b, SimpleDatasetBuilder) and b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2
    assert b.feature_names == ["a", "b", "c"]
    b = SimpleDatasetBuilder.from_split_nparrays(x[:20], x[20:25], x[25:], names, target_feature="y")
    assert [len(b.training_data), len(b.validation_data), len(b.test_data)] == [20, 5, 5]


@pytest.mark.parametrize(
    "shapes, message",
    [
        ((4, 4, 3), "testing array."),
        ((4, 3, 3), "validation array."),
        ((3, 4, 4), "training array."),
    ],
)
def test_array_column_count_must_match_the_names(shapes, message):
    arrays = [np.zeros((5, k)) for k in shapes]
    with pytest.raises(DatasetError) as e:
        SimpleDatasetBuilder.from_split_nparrays(*arrays, ["a", "b", "c", "d"])
    assert str(e.value) == "The number of feature names does not match the number of columns in the " + message
    with pytest.raises(DatasetError, match="in the provided array"):
        SimpleDatasetBuilder.from_nparray(np.zeros((5, 3)), ["a", "b"])


# ------------------------------------------------------------------ configured entry points


def test_dataset_with_defaults():
    df = frame(50)
    ds = SimpleDatasetBuilder.dataset(features=df, name="plain")
    assert isinstance(ds, SimplePandasDataset)
    assert ds.target_name == "y" and ds.name == "plain"
    assert ds.number_of_training_samples == 40 and ds.number_of_validation_samples == 10
    assert ds.number_of_testing_samples == 0
    assert positions(ds) == positions(SimpleDatasetBuilder.dataset(df, register_creation=False, name="x"))


def test_dataset_takes_missing_arguments_from_the_configuration(config):
    df = frame(50).rename(columns={"y": "label"})
    df["y"] = range(50)
    config({"dataset": {"label": "label", "cat_col": ["label"], "train_valid_test_splits": [0.5, 0.5, 0.0]}})
    ds = SimpleDatasetBuilder.dataset(features=df)
    assert ds.target_name == "label" and ds.target_categorical
    assert ds.number_of_training_samples == 25
    # an argument passed explicitly, even None, is never replaced
    assert SimpleDatasetBuilder.dataset(features=df, label=None).target_name == "y"
    # the split entry point reads the same section
    ds = SimpleDatasetBuilder.datasets(validation_features=df)
    assert ds.target_name == "label" and ds.number_of_validation_samples == 50


def test_dataset_joins_target_by_label():
    df = frame(20)
    target = df[["y"]].set_axis(range(10, 30))
    ds = SimpleDatasetBuilder.dataset(features=df[["a", "b", "c"]].set_axis(range(10, 30)), target=target,
                                      cont_col=["a", "b", "c"])
    assert ds.number_of_samples == 20
    # rows of the features that no target row matches have no target: refused
    with pytest.raises(DatasetError, match=r"^The target column 'y' has 10 missing values among its 30 rows"):
        SimpleDatasetBuilder.dataset(features=df[["a", "b", "c"]], target=target, cont_col=["a", "b", "c"])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f, t: SimpleDatasetBuilder.dataset(features=f), "Columns ['m'] of your dataframe contain mixed types."),
        (
            lambda f, t: SimpleDatasetBuilder.dataset(features=t, target=f[["m"]]),
            "Columns ['m'] contain mixed types.",
        ),
        (
            lambda f, t: SimpleDatasetBuilder.datasets(training_features=t, validation_features=f),
            "Columns ['m'] of your validation dataframe contain mixed types.",
        ),
        (
            lambda f, t: SimpleDatasetBuilder.datasets(testing_features=t, testing_target=f[["m"]]),
            "Columns ['m'] of your testing target dataframe contain mixed types.",
        ),
        (
            lambda f, t: SimpleDatasetBuilder.datasets(validation_target=f[["m"]]),
            "No validation features provided for validation target.",
        ),
    ],
)
def test_configured_entry_points_refuse_unusable_frames(call, message):
    mixed = pd.DataFrame({"m": [1, "a", 2.5], "k": [1.0, 2.0, 3.0]})
    clean = pd.DataFrame({"k": [1.0, 2.0, 3.0], "y": [0, 1, 0]})
    with pytest.raises(ValueError) as e:
        call(mixed, clean)
    assert type(e.value) is ValueError
    assert str(e.value).startswith(message)
    if message.startswith("Columns"):
        # the fixed text, then the column with a value of two of its types
        assert ("types.Please fix this before creating a pandas dataset. 'm' holds int 1 and str 'a': give each "
                "column one type") in str(e.value)


def test_datasets_joins_by_position():
    df = frame(30)
    features, target = df[["a", "b", "c"]], df[["y"]].set_axis(range(100, 130))
    ds = SimpleDatasetBuilder.datasets(
        training_features=features.iloc[:20], training_target=target.iloc[:20],
        validation_features=features.iloc[20:], validation_target=target.iloc[20:],
        cont_col=["a", "b", "c"],
    )
    assert isinstance(ds, SimplePandasDataset)
    assert ds.number_of_training_samples == 20 and ds.number_of_validation_samples == 10
    assert list(ds._y_valid) == list(df["y"][20:])


def test_dataset_from_the_sample_data():
    from zorq_quorvel.core.utils import load_sample

    adult = load_sample("adult.csv")
    label = adult.columns[-1]
    ds = SimpleDatasetBuilder.dataset(features=adult, label=label, name="adult")
    assert ds.number_of_samples == len(adult)
    assert ds.number_of_validation_samples == math.ceil(len(adult) * 0.2)
    assert set(ds.feature_names) == set(adult.columns) - {label}
    # guessed roles: the text columns, as plain text in column order
    text_columns = [c for c in adult.columns if adult[c].dtype == object]
    assert set(ds.categorical_features) == set(text_columns)
    b = SimpleDatasetBuilder.from_dataframe(adult, target_feature=label)
    assert b.categorical_features == text_columns
    assert all(type(c) is str for c in b.categorical_features)
    assert ds.overall_checksum


# ------------------------------------------------------------------ labels and frames of every kind


def integer_labelled(n=3000):
    rng = np.random.RandomState(0)
    return pd.DataFrame({0: np.arange(n) % 2, 1: rng.normal(size=n), 2: np.array(["a", "b", "c"] * n)[:n],
                         3: rng.randint(0, 2, n)})


@pytest.mark.parametrize(
    "build",
    [
        lambda df: SimpleDatasetBuilder.dataset(features=df, label=3),
        lambda df: SimpleDatasetBuilder.datasets(training_features=df.iloc[:2000], validation_features=df.iloc[2000:],
                                                 label=3),
        lambda df: SimpleDatasetBuilder.dataset(features=df, label=3, cont_col=[1]),
        lambda df: SimpleDatasetBuilder.from_dataframe(df, target_feature=3, cat_features=[2, 0]).build(),
    ],
    ids=["guessed", "guessed-splits", "continuous-given", "categorical-given"],
)
def test_integer_column_labels(build):
    ds = build(integer_labelled())
    assert list(ds.feature_names) == [0, 1, 2]
    assert sorted(ds.categorical_features) == [0, 2] and list(ds.continuous_features) == [1]


def test_guessed_categorical_labels_keep_their_type_and_column_order():
    df = integer_labelled().rename(columns={2: "text"})
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature=3)
    assert b.categorical_features == [0, "text"]
    b = SimpleDatasetBuilder.from_dataframe(df, target_feature=3, cat_features=["text", 0, 1], id_features=[1])
    assert b.categorical_features == ["text", 0]  # the given order, without identifiers: no sorting of mixed labels


def test_categorical_order_does_not_depend_on_hash_seeds():
    import os
    import subprocess
    import sys
    import textwrap

    source = """
    import numpy as np, pandas as pd
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder, BiasDatasetBuilder
    labels = [f"column{i}" for i in range(12)]
    df = pd.DataFrame({label: ["a", "b"] * 20 for label in labels})
    df["m"] = np.linspace(0, 1, 40)
    df["y"] = [0, 1] * 20
    print(SimpleDatasetBuilder.from_dataframe(df, target_feature="y", cont_features=["m"]).categorical_features,
          SimpleDatasetBuilder.from_dataframe(df, target_feature="y").categorical_features,
          BiasDatasetBuilder.from_dataframe(df, target_feature="y", cont_features=["m"],
                                            protected_feature="column3").categorical_features)
    """
    outputs = set()
    for seed in ("0", "1", "2", "3", "4"):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                              env=dict(os.environ, PYTHONHASHSEED=seed), timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
        outputs.add(done.stdout)
    assert len(outputs) == 1
    labels = [f"column{i}" for i in range(12)]
    assert outputs.pop().strip() == " ".join([str(labels)] * 2 + [str([c for c in labels if c != "column3"])])


@pytest.mark.parametrize(
    "call",
    [
        lambda df: SimpleDatasetBuilder.dataset(features=df),
        lambda df: SimpleDatasetBuilder.dataset(features=df, label=("b", "y")),
        lambda df: SimpleDatasetBuilder.from_dataframe(df),
        lambda df: SimpleDatasetBuilder.datasets(training_features=df),
        lambda df: SimpleDatasetBuilder.from_split_dataframes(df, df),
    ],
)
def test_columns_with_several_levels_are_refused_in_words(call):
    df = frame(10)
    df.columns = pd.MultiIndex.from_tuples([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")])
    with pytest.raises(DatasetError, match="several levels"):
        call(df)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda df: SimpleDatasetBuilder.dataset(features=df, target="y"),
         "The argument target must be a pandas DataFrame or Series of target values, not str. To use the column "
         "'y' of the features as the target, pass label='y'."),
        (lambda df: SimpleDatasetBuilder.dataset(features=df.values.tolist()),
         "The argument features must be a pandas DataFrame, not list."),
        (lambda df: SimpleDatasetBuilder.dataset(features=df.to_numpy()),
         "The argument features must be a pandas DataFrame, not ndarray."),
        (lambda df: SimpleDatasetBuilder.datasets(training_features=df, validation_features=[[1, 2, 3, 4]]),
         "The argument validation_features must be a pandas DataFrame, not list."),
        (lambda df: SimpleDatasetBuilder.datasets(training_features=df, training_target=[0, 1]),
         "The argument training_target must be a pandas DataFrame or Series of target values, not list."),
        (lambda df: SimpleDatasetBuilder.from_dataframe(df.values.tolist()),
         "The argument x must be a pandas DataFrame, not list."),
        (lambda df: SimpleDatasetBuilder.from_split_dataframes(df, [[1]]),
         "The argument validation must be a pandas DataFrame, not list."),
    ],
)
def test_data_of_the_wrong_kind_is_refused_in_words(call, message):
    with pytest.raises(TypeError) as error:
        call(frame(10))
    assert str(error.value) == message


def test_a_target_series_is_joined_by_label():
    df = frame(20)
    ds = SimpleDatasetBuilder.dataset(features=df[["a", "b", "c"]], target=df["y"], cont_col=["a", "b", "c"])
    assert ds.target_name == "y" and ds.number_of_samples == 20


def test_names_that_are_not_valid_text_reach_the_messages():
    df = frame(10)
    with pytest.raises(DatasetError, match="not present in dataframe"):
        SimpleDatasetBuilder.from_dataframe(df, target_feature="\ud800")
    with pytest.raises(DatasetError, match="not present in dataframe"):
        SimpleDatasetBuilder.from_dataframe(df, target_feature="y", prediction_feature="\udfff")
    with pytest.raises(DatasetError, match="are not in the set"):
        SimpleDatasetBuilder().add_feature_names(["a"]).add_categorical_features(["\ud800"])


# ---------------------------------------------------------------- typing by the distinct-value ratio

def test_numeric_columns_typed_categorical_by_their_ratio_are_named_once_per_build(caplog):
    rows = 20000
    data = pd.DataFrame({"age": np.arange(rows) % 15 + 20, "hours": (np.arange(rows) % 9).astype(float),
                         "income": np.linspace(0, 1, rows), "city": np.where(np.arange(rows) % 2, "x", "y"),
                         "y": np.arange(rows) % 2})
    with caplog.at_level("WARNING", logger=sdb.__name__):
        built = SimpleDatasetBuilder.dataset(features=data, label="y")
    assert set(built.categorical_features) == {"age", "hours", "city"}
    warnings = [record for record in caplog.records if record.name == sdb.__name__ and record.levelname == "WARNING"]
    assert len(warnings) == 1
    message = warnings[0].getMessage()
    assert "'age' (15 distinct values)" in message and "'hours' (9 distinct values)" in message
    assert "cont_col=['age', 'hours']" in message
    assert "city" not in message and "income" not in message
    # the keyword it names keeps them continuous, and nothing is said then
    caplog.clear()
    with caplog.at_level("WARNING", logger=sdb.__name__):
        kept = SimpleDatasetBuilder.dataset(features=data, label="y", cont_col=["age", "hours", "income"])
    assert set(kept.categorical_features) == {"city"} and not caplog.records


# ------------------------------------------------------------------ rows gathered once


def gathered_frames(n=41):
    values = np.arange(n * 4, dtype=np.float64).reshape(n, 4) / 7 - 3
    columns = ["a", "b", "c", "d"]
    yield "float64", pd.DataFrame(values, columns=columns)
    yield "float64 column-major", pd.DataFrame(np.asfortranarray(values), columns=columns)
    yield "float64 columns of their own", pd.DataFrame({c: values[:, k].copy() for k, c in enumerate(columns)})
    yield "int32", pd.DataFrame(values.astype(np.int32), columns=columns)
    yield "uint8", pd.DataFrame((values * 3).astype(np.uint8), columns=columns)
    yield "bool", pd.DataFrame(values > 0, columns=columns)
    yield "float16", pd.DataFrame(values.astype(np.float16), columns=columns)
    yield "mixed", pd.DataFrame({"a": values[:, 0], "b": values[:, 1].astype(int), "c": [f"t{i}" for i in range(n)],
                                 "d": pd.date_range("2020-01-01", periods=n, freq="h")})


@pytest.mark.parametrize("name, features", list(gathered_frames()), ids=[name for name, _ in gathered_frames()])
def test_build_holds_the_drawn_rows_once(name, features):
    """Each split holds the rows the split draws, in the order drawn, of the
    dtypes given, as row ranges of one stacked frame of the dataset's own."""
    n = len(features)
    features.index = [f"r{i}" for i in range(n)][::-1]  # labels that are not positions
    given = features.copy()
    target = pd.Series(np.arange(n) % 3, index=features.index)  # nameless: named by the dataset
    names = list(features.columns)
    b = (SimpleDatasetBuilder().add_feature_names(names).add_categorical_features(names)
         .add_feature_data(features).add_target_data(target).add_target_name("y")
         .add_train_test_valid_splits((0.5, 0.25, 0.25), 3))
    ds = b.build()
    drawn = sdb.split_dataset(features, (0.5, 0.25, 0.25), 3)
    for part, rows in zip((ds._x_train, ds._x_valid, ds._x_test), drawn):
        pd.testing.assert_frame_equal(part, features.iloc[list(rows)].reset_index(drop=True))
    for part, rows in zip((ds._y_train, ds._y_valid, ds._y_test), drawn):
        pd.testing.assert_series_equal(part, target.iloc[list(rows)].reset_index(drop=True).rename("y"))
    stacked = ds._all_features
    for k in range(len(features.columns)):
        column = stacked.iloc[:, k].to_numpy()
        assert np.shares_memory(ds._x_valid.iloc[:, k].to_numpy(), column)
        assert not np.shares_memory(features.iloc[:, k].to_numpy(), column)
    pd.testing.assert_frame_equal(features, given)  # the caller's frame as it was


@pytest.mark.parametrize("features, target, prediction, shared", [
    # gathered into one block: a target or prediction of another dtype joins without a copy
    (pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) * 2}), np.arange(40) % 2, np.arange(40) % 3 * 0.5,
     {"y"}),
    (pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) * 2}), (np.arange(40) % 2).astype(bool),
     pd.array(np.arange(40) % 3, dtype="Int64"), {"y", "p"}),
    # a target of the features' dtype is copied: a join would copy the features with it
    (pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) * 2}), np.arange(40) % 2 * 1.0, None, set()),
    # columns of several dtypes, gathered by pandas: never joined by pandas.concat
    (pd.DataFrame({"a": np.arange(40.0), "i": np.arange(40)}), (np.arange(40) % 2).astype(bool), None, set()),
], ids=["int-target", "bool-target-nullable-prediction", "float-target", "mixed-features"])
def test_the_side_by_side_frames_hold_the_features_and_what_joins_them_without_a_copy(features, target, prediction,
                                                                                      shared):
    names = list(features.columns)
    b = (SimpleDatasetBuilder().add_feature_names(names).add_continuous_features(names).add_feature_data(features)
         .add_target_data(pd.Series(target, name="y")).add_target_name("y")
         .add_train_test_valid_splits((0.5, 0.25, 0.25), 3))
    if prediction is not None:
        b = b.add_prediction_data(pd.Series(prediction, name="p")).add_prediction_name("p")
    ds = b.build()
    parts = [("_all_data", "_all_features", "_all_target", "_all_prediction"),
             ("_all_training", "_x_train", "_y_train", "_prediction_train"),
             ("_all_testing", "_x_test", "_y_test", "_prediction_test")]
    for combined, x, y, p in parts:
        combined, x, y, p = (getattr(ds, name) for name in (combined, x, y, p))
        expected = pd.concat([x, y] + ([p] if prediction is not None else []), axis=1)
        pd.testing.assert_frame_equal(combined, expected)
        assert all(np.shares_memory(combined[name].to_numpy(), x[name].to_numpy()) for name in names)
        held = {"y": y, "p": p}
        for name in held if prediction is not None else ["y"]:
            assert np.shares_memory(np.asarray(combined[name].array), np.asarray(held[name].array)) == (name in shared)


@pytest.mark.parametrize("copy_on_write", [False, True])
def test_writes_into_the_users_frames_after_the_build_leave_the_dataset_as_built(copy_on_write):
    # the splits are the dataset's own rows, not views of the user's frames:
    # with pandas' copy-on-write off (the default of the pinned pandas) a view
    # would show the user's later in-place writes
    with pd.option_context("mode.copy_on_write", copy_on_write):
        features = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) * 2})
        target = pd.Series(np.arange(40) % 2, name="y")
        ds = (SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
              .add_feature_data(features).add_target_data(target).add_target_name("y")
              .add_train_test_valid_splits((0.5, 0.25, 0.25), 3).build())
        built = {name: getattr(ds, name).copy() for name in ("_all_data", "_x_train", "_all_testing", "_y_valid")}
        checksum = dict(ds.checksum)
        features.iloc[:, 0] = -1.0
        features.loc[:, "b"] = -2.0
        target.iloc[:] = 7
        if not copy_on_write:  # copy-on-write hands out read-only buffers
            features.to_numpy()[:] = -3.0
            target.to_numpy()[:] = 8
        for name, frame in built.items():
            (pd.testing.assert_series_equal if isinstance(frame, pd.Series) else pd.testing.assert_frame_equal)(
                getattr(ds, name), frame)
        assert ds.checksum == checksum


@pytest.mark.parametrize("copy_on_write", [False, True])
def test_writes_into_the_array_a_frame_was_made_from_leave_the_dataset_as_built(copy_on_write):
    # a frame made from an array with copy=False shares it under either mode,
    # and copy-on-write guards none of the array's own writes: a dataset that
    # shared the frame's buffers would show them
    with pd.option_context("mode.copy_on_write", copy_on_write):
        block = np.arange(80.0).reshape(40, 2, order="F")
        features = pd.DataFrame(block, columns=["a", "b"], copy=False)
        ds = (SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
              .add_feature_data(features).add_target_data(pd.Series(np.arange(40) % 2, name="y"))
              .add_target_name("y").add_train_test_valid_splits((0.5, 0.25, 0.25), 3).build())
        built = {name: getattr(ds, name).copy() for name in ("_all_features", "_x_train", "_x_valid", "_x_test")}
        block[:] = -1.0
        assert (features.to_numpy() == -1.0).all()  # the frame does share the array
        for name, frame in built.items():
            pd.testing.assert_frame_equal(getattr(ds, name), frame)


@pytest.mark.parametrize("kind", ["simple", "bias"])
def test_a_frame_read_memory_mapped_builds_the_same_dataset(tmp_path, kind):
    """Tables too large to hold twice are read memory-mapped and read-only
    (numpy.load with mmap_mode="r"): the build reads them without writing
    and gives the dataset the same rows as the same values in memory."""
    from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder

    rng = np.random.RandomState(3)
    values = rng.normal(size=(4, 500))
    np.save(tmp_path / "features.npy", values)
    mapped = np.load(tmp_path / "features.npy", mmap_mode="r")
    names = ["a", "b", "c", "d"]
    target = pd.Series(rng.randint(0, 2, 500), name="y")
    protected = pd.Series(rng.randint(0, 2, 500))

    def build(features):
        builder = (BiasDatasetBuilder().add_protected_name("sex").add_protected_data(protected) if kind == "bias"
                   else SimpleDatasetBuilder())
        return (builder.add_feature_names(names).add_continuous_features(names).add_feature_data(features)
                .add_target_data(target).add_target_name("y").add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build())

    features = pd.DataFrame(mapped.T, columns=names, copy=False)
    assert np.shares_memory(features.to_numpy(), mapped)
    built, expected = build(features), build(pd.DataFrame(values.T.copy(), columns=names))
    assert built.checksum == expected.checksum
    pd.testing.assert_frame_equal(built.to_dataframe(), expected.to_dataframe())
    assert np.array_equal(np.load(tmp_path / "features.npy"), values)


# ------------------------------------------------------------------ text among values of other types

def chained(frame, splits=(0.6, 0.2, 0.2)):
    """A builder filled method by method, every feature continuous but 'm' (categorical)."""
    features = [c for c in frame.columns if c != "y"]
    return (SimpleDatasetBuilder().add_feature_names(features)
            .add_continuous_features([c for c in features if c != "m"]).add_categorical_features(["m"])
            .add_feature_data(frame[features]).add_target_data(frame["y"]).add_target_name("y")
            .add_train_test_valid_splits(splits, 1))


@pytest.mark.parametrize(
    "values, shown",
    [([1, "a"], "int 1 and str 'a'"), ([2.5, "a"], "float 2.5 and str 'a'"), ([True, "a"], "bool True and str 'a'"),
     ([None, "a", 3], "int 3 and str 'a'")],
    ids=["int", "float", "bool", "with-missing"],
)
def test_the_chain_builder_refuses_text_among_other_values_naming_the_column(values, shown):
    df = frame(40)
    df["m"] = pd.Series((values * 40)[:40], dtype=object)
    with pytest.raises(DatasetError) as refused:
        chained(df).build()
    assert str(refused.value) == (
        f"The feature 'm' holds text among values of other types ({shown}), which the scans and segment trees "
        "cannot order or compare. Give the column one type before building the dataset: frame['m'] = "
        "frame['m'].astype(str) to read every value as text, or pd.to_numeric(frame['m'], errors=\"coerce\") to "
        "keep the numbers.")
    # ready-made splits and the target are checked the same way; one type per column builds
    ready = (SimpleDatasetBuilder().add_feature_names(["a", "m"]).add_continuous_features(["a"])
             .add_categorical_features(["m"]).add_target_name("y")
             .add_feature_validation_data(df[["a", "m"]]).add_target_validation_data(df["y"]))
    with pytest.raises(DatasetError, match="^The feature 'm' holds text among values"):
        ready.build()
    target = frame(40).assign(y=pd.Series(([0, "one"] * 20), dtype=object), m="x")
    with pytest.raises(DatasetError, match=r"^The target 'y' holds text among values of other types \(int 0 and str "):
        chained(target).build()
    df["m"] = df["m"].astype(str)
    assert chained(df).build().number_of_samples == 40

