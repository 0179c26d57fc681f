"""The shared pandas dataset: construction, accessors, column roles, segment
data and statistics, profiles, histograms, data-quality checks and metric
arguments, exercised through a minimal concrete dataset class."""
import gc
import inspect
import math
import weakref
import re

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from zorq_quorvel.core.datasets.backend import DataBackend
from zorq_quorvel.core.datasets.dataprofile import FeatureType
from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin

ALL, TRAINING, VALIDATION, TESTING = (
    DatasetSegment.ALL,
    DatasetSegment.TRAINING,
    DatasetSegment.VALIDATION,
    DatasetSegment.TESTING,
)


@pytest.fixture
def make(pandas_dataset):
    def build(x_train=None, y_train=None, **kwargs):
        """A dataset over the columns of x_train, continuous unless told otherwise."""
        names = list(x_train.columns) if x_train is not None else kwargs.pop("feature_names")
        kwargs.setdefault("feature_names", names)
        roles = [kwargs.get(k) or [] for k in ("categorical_features", "id_features", "date_features")]
        kwargs.setdefault("continuous_features", [n for n in names if not any(n in r for r in roles)])
        return pandas_dataset(x_train=x_train, y_train=y_train, **kwargs)

    return build


@pytest.fixture
def three_splits(make):
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": ["u", "v", "u", "w"], "i": [10, 11, 12, 13]})
    return make(
        x_train=x.set_axis([5, 6, 7, 8]),
        y_train=pd.Series([0, 1, 0, 1], name="y"),
        x_valid=x.iloc[:3] * 1,
        y_valid=pd.Series([1, 1, 0], name="y"),
        prediction_valid=pd.Series([1, 0, 0], name="p"),
        x_test=x.iloc[:2],
        y_test=pd.Series([0, 0], name="y"),
        categorical_features=["b"],
        id_features=["i"],
        target_name="y",
        prediction_name="p",
        name="ds",
    )


# ---------------------------------------------------------------- construction


def test_the_mixin_fills_the_dataset_interface(three_splits):
    assert isinstance(three_splits, AbstractDataset)
    assert BasePandasDatasetMixin.__bases__ == (object,)
    assert BasePandasDatasetMixin.__init__.__isabstractmethod__
    assert "Implementation of the Simple dataset class" in BasePandasDatasetMixin.__doc__
    for name in ("feature_validation", "get_segment_data", "filter_count"):
        assert getattr(three_splits, name).cache_info().maxsize == 128
    assert not hasattr(BasePandasDatasetMixin.feature, "cache_info")
    with pytest.raises(AttributeError):
        three_splits.target_name = "z"


def test_feature_names_are_required(pandas_dataset):
    with pytest.raises(ValueError, match=r"^No feature names specified\.$"):
        pandas_dataset(x_train=pd.DataFrame({"a": [1]}))


def test_names_only_give_an_empty_dataset(pandas_dataset):
    d = pandas_dataset(feature_names=["a", "b"], categorical_features=["a"], continuous_features=["b"])
    assert d.number_of_samples == 0 and d.number_of_features == 2
    assert list(d.all_features.columns) == ["a", "b"]
    assert d.target_validation.dtype == np.int64 and d.target_validation.name == "target"
    assert d.prediction_testing.empty and not d.has_predictions
    assert d.get_restricted_features() == ("target",)


@pytest.mark.parametrize(
    "roles, message",
    [
        ({"categorical_features": ["z"]}, 'Categorical feature "z" not present in features.'),
        ({"continuous_features": ["z"]}, 'Continuous feature "z" not present in features.'),
        ({"date_features": ["z"]}, 'Date feature "z" not present in features.'),
        ({"id_features": ["z"]}, 'ID feature" z" not present in features.'),
        (
            {"categorical_features": ["a"], "continuous_features": ["a", "b"], "id_features": ["a"]},
            "Features ['a'] are  both categorical and continuous.",
        ),
        ({}, "Category of features {'a'}  are not specified."),
    ],
)
def test_role_errors(roles, message, pandas_dataset):
    x = pd.DataFrame({"a": [1], "b": [2]})
    roles.setdefault("continuous_features", ["b"])
    with pytest.raises(ValueError) as err:
        pandas_dataset(x_train=x, feature_names=["a", "b"], **roles)
    assert str(err.value) == message


def test_identifiers_and_dates_take_precedence(pandas_dataset):
    x = pd.DataFrame({"a": [1], "b": [2], "c": [3]})
    d = pandas_dataset(
        x_train=x, feature_names=["a", "b", "c"], categorical_features=["a", "b"],
        continuous_features=["c"], id_features=["a", "c"], date_features=["c"],
    )
    assert d.categorical_features == ("b",) and d.continuous_features == ()
    assert d._id_indices == [0, 2] and d._date_indices == [2]
    assert d.is_id_feature("c") and d.is_date_feature("c")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"feature_names": ["a"]}, "Expecting 2 feature names  but you provided 1."),
        ({"x_valid": pd.DataFrame({"a": [1]})}, "Expecting 2 features in validation data but you provided 1."),
        ({"x_test": pd.DataFrame({"a": [1], "b": [1], "c": [1]})}, "Expecting 2 features in test data but you provided 3."),
    ],
)
def test_shape_errors(kwargs, message, pandas_dataset):
    args = dict(x_train=pd.DataFrame({"a": [1], "b": [2]}), feature_names=["a", "b"], continuous_features=["a"])
    args.update(kwargs)
    args["categorical_features"] = [n for n in args["feature_names"] if n != "a"]
    with pytest.raises(ValueError) as err:
        pandas_dataset(**args)
    assert str(err.value) == message


def test_column_labels_are_not_compared(make):
    d = make(x_train=pd.DataFrame({"a": [1], "b": [2]}), x_valid=pd.DataFrame({"p": [3], "q": [4]}))
    assert d.number_of_validation_samples == 1


@pytest.mark.parametrize(
    "split, part, message",
    [
        ("train", "y", "The training target has 3 rows but the training features have 4 rows."),
        ("valid", "y", "The validation target has 5 rows but the validation features have 4 rows."),
        ("test", "prediction", "The test predictions have 2 rows but the test features have 4 rows."),
    ],
)
def test_parts_of_one_split_must_have_the_same_rows(split, part, message, make):
    """Otherwise the combined frames would pair targets and predictions with the
    wrong feature rows."""
    x = pd.DataFrame({"a": [1, 2, 3, 4]})
    args = {f"x_{s}": x for s in ("train", "valid", "test")}
    args.update({f"y_{s}": pd.Series([0, 1, 0, 1], name="y") for s in ("train", "valid", "test")})
    args[f"{part}_{split}"] = pd.Series(range({"train": 3, "valid": 5, "test": 2}[split]))
    with pytest.raises(ValueError) as err:
        make(prediction_name="p", **args)
    assert str(err.value) == message


def test_parts_that_are_not_given_stay_allowed(make):
    x = pd.DataFrame({"a": [1, 2, 3]})
    d = make(x_train=x, y_train=pd.Series([0, 1, 0]), x_valid=x, prediction_name="p",
             prediction_train=pd.Series([1, 1, 0], name="p"))
    assert d.target_validation.empty and d.prediction_validation.empty
    assert len(d.prediction) == 3 and len(d.target) == 3


def test_split_frames_are_renumbered_and_combined_in_order(three_splits):
    d = three_splits
    assert list(d._x_train.index) == [0, 1, 2, 3]
    assert list(d.all_features.index) == list(range(9))
    assert d.target.tolist() == [0, 1, 0, 1, 1, 1, 0, 0, 0]
    assert list(d._all_data.columns) == ["a", "b", "i", "y", "p"]
    assert list(d._all_validation.columns) == ["a", "b", "i", "y", "p"]
    assert d._all_data["p"].tolist()[:3] == [1, 0, 0]
    assert d._overall_checksum == "" and d._checksum == {}
    assert list(d._eval_cache) == list(DatasetSegment)


def test_predictions_without_a_prediction_name_are_kept_apart(make):
    x = pd.DataFrame({"a": [1, 2]})
    d = make(x_train=x, y_train=pd.Series([0, 1], name="target"), prediction_train=pd.Series([1, 1], name="p"))
    assert not d.has_predictions and d.prediction.tolist() == [1, 1]
    assert list(d._all_data.columns) == ["a", "target"]
    assert d.prediction_categorical == d.target_categorical


def test_unnamed_target_and_predictions_take_the_dataset_names(make):
    """Conditions, profiles and histograms address them by these names."""
    x = pd.DataFrame({"a": [1, 2]})
    y = pd.Series([0, 1])
    d = make(x_train=x, y_train=y, prediction_train=pd.Series([1, 1]), prediction_name="p")
    assert list(d._all_data.columns) == ["a", "target", "p"]
    assert d.filter_count("target == 1 and p == 1") == 1
    assert d.histogram("p") == [["1"], [2]]
    assert y.name is None
    named = make(x_train=x, y_train=pd.Series([0, 1], name="label"), target_name="y")
    assert named.target_training.name == "label"


def test_identity_and_history(make):
    history = [("x", "y", {})]
    x = pd.DataFrame({"a": [1]})
    one, two = make(x_train=x, history=history), make(x_train=x)
    assert one.history is history and one.get_dataset_history() is history
    assert two.history == []
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", one.id)
    assert one.id != two.id and one.id == one.id
    assert one.data_backend is DataBackend.PANDAS and one.data_backend != 0
    assert one.checksum is one.get_dataset_checksum()


def wide(names):
    return pd.DataFrame(np.empty((0, len(names)), dtype=object), columns=names)


def test_feature_cap(capsys, pandas_dataset):
    names = [f"c{i}" for i in range(100001)]
    half = 50000
    d = pandas_dataset(
        x_train=wide(names), feature_names=names,
        continuous_features=names[:half], categorical_features=names[half:],
    )
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "The training dataset has 100001 features",
        "The training dataset has more than 100000 features. We included only the first 100000 features in the dataset",
    ]
    assert d.number_of_features == 100000 and d.all_features.shape[1] == 100000
    assert d._categorical_features == sorted(names[half:100000])
    exact = names[:100000]
    pandas_dataset(x_train=wide(exact), feature_names=exact, continuous_features=exact)
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------- accessors


def test_training_only_dataset(make):
    d = make(x_train=pd.DataFrame({"a": [1, 2], "b": [3, 4]}), y_train=pd.Series([0, 1], name="y"), target_name="y")
    assert d.number_of_validation_samples == 0 and d.number_of_testing_samples == 0
    assert d.number_of_samples == d.number_of_training_samples == 2
    assert list(d.features_validation.columns) == ["a", "b"]
    assert d.target_validation.dtype == np.int64 and d.target_validation.name == "y"


def test_frames_by_column_role(make):
    x = pd.DataFrame({"d": [1, 2], "a": [3, 4], "c": [5, 6], "t": ["2020-01-01"] * 2, "k": [7, 8]})
    d = make(x_train=x, x_test=x, id_features=["a"], date_features=["t"])
    assert list(d.features.columns) == ["d", "c", "k"]
    assert list(d.id_features.columns) == ["a"] and list(d.date_features.columns) == ["t"]
    assert len(d.features) == len(d.id_features) == d.number_of_samples == 4
    assert list(d.features_testing.columns) == ["d", "c", "k"]
    assert d.id_feature_names == ("a",) and d.feature_names == ("d", "c", "k")
    plain = make(x_train=x[["d", "a"]])
    assert plain.id_features.shape == (2, 0) and list(plain.features.columns) == ["d", "a"]


def test_id_feature_names_follow_column_order(make):
    x = pd.DataFrame({"a": [1], "b": [2], "c": [3]})
    d = make(x_train=x, id_features=["c", "a"])
    assert d.id_feature_names == ("a", "c")


# ---------------------------------------------------------------- column roles


@pytest.fixture
def abc(make):
    x = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6], "c": [7, 8, 9], "i": [0, 1, 2]})
    return make(x_train=x, y_train=pd.Series([0, 1, 1], name="y"), target_name="y", id_features=["i"])


def test_setting_categorical_features(abc):
    abc.categorical_features = ["a", "y"]
    assert abc.categorical_features == ("a",)
    assert sorted(abc.continuous_features) == ["b", "c"]
    abc.continuous_features = []
    assert sorted(abc.categorical_features) == ["a", "b", "c"]


def test_setting_unknown_features_changes_nothing(abc):
    before = (abc.categorical_features, abc.continuous_features)
    with pytest.raises(ValueError) as err:
        abc.categorical_features = ["a", "z"]
    assert str(err.value) == "Feature(s) {'z'} not in dataset features."
    assert (abc.categorical_features, abc.continuous_features) == before


def test_setting_an_identifier_categorical(abc):
    abc.categorical_features = ["i"]
    assert not abc.is_id_feature("i") and abc.number_of_id_features == 0
    assert "i" in abc.feature_names
    assert abc.id_feature_names == ("i",) and list(abc.id_features.columns) == ["i"]


def test_type_tests(abc, make):
    assert abc.is_numerical("y") and abc.is_numerical("a")
    assert abc.is_target_continuous() is not abc.is_target_categorical()
    assert not abc.is_categorical_feature("zz")
    with pytest.raises(KeyError):
        abc.is_numerical("zz")
    text = make(x_train=pd.DataFrame({"s": ["x"]}), categorical_features=["s"])
    assert not text.is_numerical("s")


def test_single_feature_access(three_splits):
    d = three_splits
    assert d.feature("a").tolist() == d.feature("a", "").tolist() and len(d.feature("a")) == 9
    masked = d.feature_training("a", "a > 2")
    assert masked.index.tolist() == [2, 3] and masked.tolist() == [3.0, 4.0]
    assert len(d.feature_testing("a", "a > 0")) <= d.number_of_testing_samples
    assert d.feature("a", "y == 1").tolist() == [2.0, 4.0, 1.0, 2.0]
    with pytest.raises(ValueError, match="^Unknown feature q$"):
        d.feature("q")
    with pytest.raises(ValueError, match="^Unknown feature p$"):
        d.feature_validation("p", "a > 1")


def test_feature_validation_is_memoised(three_splits):
    d = three_splits
    first = d.feature_validation("a", "a > 1")
    assert d.feature_validation("a", "a > 1") is first
    by_keyword = d.feature_validation("a", mask="a > 1")
    assert by_keyword is not first and by_keyword.equals(first)
    assert d.feature("a", "a > 1") is not d.feature("a", "a > 1")


def test_to_dataframe(three_splits):
    frame = three_splits.to_dataframe()
    assert frame.shape == (three_splits.number_of_samples, three_splits.number_of_features + 2)
    assert frame["b"].dtype == "string" and frame is not three_splits._all_data


# ---------------------------------------------------------------- segment data


def test_segment_data_of_the_target(three_splits):
    d = three_splits
    assert d.get_segment_data("y", TRAINING) is d.target_training
    masked = d.get_segment_data("y", VALIDATION, "a >= 2")
    assert masked.index.tolist() == [1, 2] and masked.tolist() == [1, 0]
    with pytest.raises(ValueError, match="Unknown feature p"):
        d.get_segment_data("p", VALIDATION)
    assert d.get_segment_data("a", TESTING, "a > 1") is d.get_segment_data("a", TESTING, "a > 1")


def test_segment_data_memo_keys_on_the_call_form(three_splits):
    info = three_splits.get_segment_data.cache_info
    before = info().misses
    three_splits.get_segment_data("a")
    three_splits.get_segment_data("a", ALL, "")
    three_splits.get_segment_data("a")
    assert info().misses - before == 2


def test_feature_categories(three_splits, make):
    d = make(x_train=pd.DataFrame({"v": [3, 1, 3, 2]}))
    assert d.get_feature_categories("v") == (1, 2, 3)
    assert d.get_feature_categories("nothing") == ()
    assert three_splits.get_feature_categories("b", VALIDATION, "a < 3") == ("u", "v")


# ---------------------------------------------------------------- segment statistics


@pytest.fixture
def stats(make):
    x = pd.DataFrame({"v": [1.0, 3.0, np.nan, 5.0], "s": ["b", "a", "c", "a"], "g": [1, 1, 2, 2]})
    return make(x_train=x, y_train=pd.Series([1, 1, 1, 1]), x_valid=x.iloc[:2], y_valid=pd.Series([0, 0]),
                categorical_features=["s"])


def test_statistics_of_an_empty_segment(stats):
    assert stats.all_identical("v", mask="v > 100") is False
    for stat in (stats.median, stats.mean, stats.feature_min, stats.feature_max):
        assert math.isnan(stat("v", mask="v > 100"))
    assert all(math.isnan(q) for q in stats.quantiles("v", [0.1, 0.9], mask="v > 100"))
    assert math.isnan(stats.feature_combined_std(stats, "v", mask="v > 100"))


def test_statistics_skip_missing_values(stats):
    assert stats.median("v", TRAINING) == 3.0 and stats.mean("v", TRAINING) == 3.0
    assert stats.quantiles("v", [0.5], TRAINING) == [stats.median("v", TRAINING)]
    assert stats.quantiles("v", [0.0, 1.0], TRAINING) == [1.0, 5.0]
    assert stats.feature_min("v") == 1.0 and stats.feature_max("v", TRAINING) == 5.0
    assert stats.feature_min("s") == "a" and stats.feature_max("s") == "c"
    assert stats.mean("v", VALIDATION) == 2.0
    assert stats.median("v", VALIDATION, "g == 1") == 2.0


def test_all_identical(stats):
    assert stats.all_identical("target", TRAINING) and not stats.all_identical("v")
    assert stats.all_identical("v", mask="g == 2 and s == 'c'")  # one missing value
    assert not stats.all_identical("v", mask="g == 2")
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        stats.all_identical("nope")


def test_combined_standard_deviation(make):
    one = make(x_train=pd.DataFrame({"v": [1.0, 3.0]}))
    two = make(x_train=pd.DataFrame({"v": [5.0, 7.0, np.nan]}))
    assert one.feature_combined_std(two, "v") == pytest.approx(math.sqrt(5))
    lone = make(x_train=pd.DataFrame({"v": [np.nan, 2.0]}))
    assert lone.feature_combined_std(lone, "v", mask="v > 1") == 0.0

    class Other:
        data_backend = DataBackend.SPARK

        def get_segment_data(self, **kwargs):
            raise AssertionError("no data may be read")

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        one.feature_combined_std(Other(), "v")


# ---------------------------------------------------------------- profiles


def test_feature_profiles(make):
    x = pd.DataFrame({"c": [1.0, np.nan, 3.0, np.nan] + [5.0] * 6, "k": ["a", "b", "a", None] + ["a"] * 6})
    d = make(x_train=x, categorical_features=["k"])
    cont = d.get_feature_profile("c", x["c"].tolist(), FeatureType.Continuous)
    assert (cont.distinct_values, cont.missing_values, cont.missing_values_percentage) == (10, 2, 0.2)
    assert (cont.minimum, cont.maximum) == (1.0, 5.0)
    cat = d.get_feature_profile("k", ["a", "b", "a", None], FeatureType.Categorical, condition="x")
    assert cat.distinct_values == 2 and math.isnan(cat.minimum) and cat.condition == "x"
    day = d.get_feature_profile(
        "t", [pd.Timestamp("1970-01-02"), pd.Timestamp("1970-01-01"), pd.NaT], FeatureType.Date
    )
    assert (day.minimum, day.maximum, day.missing_values) == (0, 86_400 * 10**9, 1)


def test_continuous_profile_of_nullable_values_skips_the_missing_marker(make):
    x = pd.DataFrame({"c": pd.array([4, None, 2, None], dtype="Int64")})
    d = make(x_train=x)
    (profile,) = [p for p in d.generate_data_profile().feature_profiles if p.feature == "c"]
    assert (profile.minimum, profile.maximum, profile.missing_values) == (2, 4, 2)
    only_missing = d.get_feature_profile("c", [pd.NA, pd.NA], FeatureType.Continuous)
    assert math.isnan(only_missing.minimum) and math.isnan(only_missing.maximum)
    with pytest.raises(ValueError):
        d.get_feature_profile("c", [], FeatureType.Continuous)


def test_data_profile_without_groups(three_splits, make):
    profile = three_splits.generate_data_profile()
    assert profile.name == "ds" and profile.hash == ""
    kinds = {p.feature: p.type for p in profile.feature_profiles}
    assert kinds == {"a": FeatureType.Continuous, "b": FeatureType.Categorical, "i": FeatureType.ID,
                     "y": FeatureType.Categorical, "p": FeatureType.Categorical}
    assert all(p.condition is None for p in profile.feature_profiles)
    assert make(x_train=pd.DataFrame({"a": [1.0]})).generate_data_profile().name == ""


@pytest.mark.filterwarnings("ignore:All-NaN")
def test_data_profile_by_group(make):
    x = pd.DataFrame({"g": ["m", "m", "n", "n"], "h": [1, 2, 1, 1], "v": [1.0, np.nan, np.nan, 4.0],
                      "t": ["2020-01-01"] * 4})
    d = make(x_train=x, categorical_features=["g", "h"], date_features=["t"], target_categorical=False,
             y_train=pd.Series([0.5, 1.5, 2.5, 3.5]))
    x["t"] = pd.to_datetime(x["t"])
    d = make(x_train=x, categorical_features=["g", "h"], date_features=["t"], target_categorical=False,
             y_train=pd.Series([0.5, 1.5, 2.5, 3.5]))
    by_text = d.generate_data_profile(group_by="g")
    assert len(by_text.feature_profiles) == 2 * 5
    assert [p.condition for p in by_text.feature_profiles[::5]] == ['"g" = "m"', '"g" = "n"']
    assert sum(p.missing_values_percentage for p in by_text.feature_profiles if p.feature == "v") == 0.5
    kinds = {p.feature: p.type for p in by_text.feature_profiles}
    assert kinds["t"] == FeatureType.Date and kinds["target"] == FeatureType.Continuous
    by_number = d.generate_data_profile(group_by="h")
    assert [p.condition for p in by_number.feature_profiles[::5]] == ['"h" = 1', '"h" = 2']


def test_data_profile_groups_missing_values_together(make):
    x = pd.DataFrame({"g": ["m", None, "m", None], "k": ["a", "b", "c", "d"]})
    d = make(x_train=x, categorical_features=["g", "k"])
    profile = d.generate_data_profile(group_by="g")
    counts = [p.distinct_values for p in profile.feature_profiles if p.feature == "k"]
    assert counts == [2, 2]


# ---------------------------------------------------------------- histograms


@pytest.mark.parametrize(
    "values, bins, labels, counts",
    [
        (["b", "a", "b", None, "c", "b"], 15, ["b", "a", "c"], [3, 1, 1]),
        ([1, 2, 3, 3, None], 15, ["1", "2", "3"], [1, 1, 2]),
        ([1.0, 2.0, 2.0], 15, ["1", "2"], [1, 2]),
        ([0.5, 1.5, 2.5, 3.5], 4, ["0.5", "1.25", "2.0", "2.75"], [1, 1, 1, 1]),
        # intervals among the categories of an object column are labelled as bins
        (pd.Series([pd.Interval(0, 3), "a", pd.Interval(0, 3)], dtype=object), 15, ["2", "a"], [2, 1]),
        (pd.arrays.IntervalArray.from_breaks([0, 1, 2, 3]), 15, ["0", "2", "2"], [1, 1, 1]),
    ],
)
def test_histogram(values, bins, labels, counts, make):
    d = make(x_train=pd.DataFrame({"v": values}))
    assert d.histogram("v", bins=bins) == [labels, counts]


def test_histogram_of_many_integers_uses_the_bins(make):
    d = make(x_train=pd.DataFrame({"v": list(range(101))}))
    labels, counts = d.histogram("v")
    assert len(labels) == 15 and sum(counts) == 101
    assert labels[0] == str(round(-0.1, 2))


def test_histogram_of_the_target_and_unknown_names(three_splits):
    labels, counts = three_splits.histogram("y")
    assert labels == ["0", "1"] and sum(counts) == three_splits.number_of_samples
    with pytest.raises(ValueError, match="^No feature, protected feature, prediction or target zz in dataset.$"):
        three_splits.histogram("zz")


# ---------------------------------------------------------------- data-quality checks


def rows(iterator):
    return [row for _, row in iterator]


@pytest.fixture
def orders(make):
    x = pd.DataFrame({
        "customer": [7, 8, 9, 10],
        "order": [12, 13, 14, None],
        "low": [5, 1, 3, np.nan],
        "high": [1, 2, 3, 4],
        "kind": ["a", "a", "b", "b"],
    })
    return make(x_train=x, id_features=["customer", "order"], categorical_features=["kind"])


def test_ordering_violations(orders):
    found = rows(orders.check_column_ordering_violations("high", "low"))
    assert [r["order_violation_id"] for r in found] == ["customer=7|order=12.0"]
    assert list(found[0].index) == ["order_violation_id", "low", "high"]
    found = rows(orders.check_column_ordering_violations("high", "low", ids=("customer",)))
    assert found[0]["order_violation_id"] == "customer=7"
    found = rows(orders.check_column_ordering_violations("high", "low", ids=()))
    assert found[0]["order_violation_id"] == 0
    assert rows(orders.check_column_ordering_violations("high", "high")) == []


def test_identifier_texts_show_values_as_a_row_shows_them(make):
    x = pd.DataFrame({"customer": [7, 8], "order": [12, 13], "low": [5.5, 1.0], "high": [1.0, 2.0]})
    d = make(x_train=x, id_features=["customer", "order"])
    found = rows(d.check_column_ordering_violations("high", "low"))
    frame = pd.concat([d.all_features, d.target], axis=1)
    expected = frame.apply(lambda r: "customer={}|order={}".format(r["customer"], r["order"]), axis=1)
    assert [r["order_violation_id"] for r in found] == [expected[0]] == ["customer=7.0|order=12.0"]


def test_ordering_without_identifiers_uses_positions(make):
    x = pd.DataFrame({"lo": [1, 5, 0, 9], "hi": [2, 4, 1, 3]})
    found = list(make(x_train=x).check_column_ordering_violations("hi", "lo"))
    assert [label for label, _ in found] == [1, 3]
    assert [r["order_violation_id"] for _, r in found] == [1, 3]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.check_column_ordering_violations("nope", "low"), "Feature or target nope does not exist."),
        (lambda d: d.check_column_ordering_violations("high", "nope"), "Feature or target nope does not exist."),
        (lambda d: d.check_column_ordering_violations("high", "low", ids=("low",)), "low is not a valid id feature."),
        (lambda d: d.check_duplicate_row_violations(ids=("customer", "kind")), "kind is not a valid id feature."),
    ],
)
def test_check_errors(orders, call, message):
    with pytest.raises(ValueError) as err:
        call(orders)
    assert str(err.value) == message


def test_duplicate_rows(make):
    x = pd.DataFrame({"a": [1, 2, 1, 1, np.nan, np.nan], "b": ["x", "y", "x", "x", "z", "z"]})
    d = make(x_train=x, categorical_features=["b"])
    found = rows(d.check_duplicate_row_violations())
    assert [r["duplicate_record_id"] for r in found] == [0, 1, 2]
    assert [r["a"] for r in found] == [1, 1, 1]
    assert list(found[0].index) == ["a", "b", "target", "duplicate_record_id"]
    by_b = rows(d.check_duplicate_row_violations(duplicate_features_subset=("b",)))
    assert len(by_b) == 5


def test_duplicate_rows_with_identifiers(orders):
    found = rows(orders.check_duplicate_row_violations(duplicate_features_subset=("kind",), ids=("customer",)))
    assert [r["duplicate_record_id"] for r in found] == ["customer=7", "customer=8", "customer=9", "customer=10"]


def test_missing_identifiers(orders, make):
    found = list(orders.check_missing_ids("order"))
    assert [label for label, _ in found] == [3]
    assert found[0][1]["missing_record_id"] == "customer=10"
    assert list(found[0][1].index)[-1] == "missing_record_id"
    assert list(orders.check_missing_ids("customer")) == []
    only = make(x_train=pd.DataFrame({"k": [1, None, 3, None]}), id_features=["k"])
    assert [r["missing_record_id"] for r in rows(only.check_missing_ids("k"))] == [1, 3]


def test_default_primary_identifiers_keep_column_order(make):
    x = pd.DataFrame({"z": [1, 2], "a": [3, 4], "m": [5, 6], "key": [None, 1]})
    d = make(x_train=x, id_features=["key", "m", "a", "z"])
    found = rows(d.check_missing_ids("key"))
    assert found[0]["missing_record_id"] == "z=1.0|a=3.0|m=5.0"


# ---------------------------------------------------------------- metric arguments


def test_metric_calculation_params(three_splits):
    features, predictions, target, excluded = three_splits.get_metric_calculation_params()
    assert list(features.columns) == ["a", "b"] and features.index.tolist() == [0, 1, 2]
    assert predictions.tolist() == [1, 0, 0] and target.tolist() == [1, 1, 0] and excluded is None
    features, predictions, target, _ = three_splits.get_metric_calculation_params("a >= 2")
    assert features["a"].tolist() == [2.0, 3.0] and features.index.tolist() == [0, 1]
    assert predictions.tolist() == [0, 0] and target.tolist() == [1, 0]
    assert predictions.index.tolist() == [0, 1]
    features, predictions, target, _ = three_splits.get_metric_calculation_params(mask="a > 10")
    assert features.empty and predictions.empty and target.empty


def test_metric_calculation_params_without_predictions(stats):
    features, predictions, target, excluded = stats.get_metric_calculation_params()
    assert predictions is None and excluded is None and len(target) == 2


# ---------------------------------------------------------------- memos per instance


def test_a_dataset_nobody_holds_is_freed_with_its_memos(make):
    """The memoised methods keep their results per dataset; a memo shared by
    the class held every dataset it had seen (and its frames)."""
    refs = []
    for k in range(3):
        d = make(x_train=pd.DataFrame({"a": np.arange(10.0) + k}), y_train=pd.Series(np.arange(10) % 2))
        d.get_segment_data("a", ALL, "a > 3")
        d.filter_count("a > 3")
        d.feature_validation("a")
        refs.append(weakref.ref(d))
    del d
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_memos_are_kept_per_dataset_and_cleared_on_request(make):
    one = make(x_train=pd.DataFrame({"a": [1.0, 2.0, 3.0]}))
    two = make(x_train=pd.DataFrame({"a": [1.0, 5.0, 6.0]}))
    assert one.filter_count("a > 1") == 2 and two.filter_count("a > 1") == 2
    assert one.filter_count.cache_info().misses == 1 and two.filter_count.cache_info().misses == 1
    first = one.get_segment_data("a", mask="a > 1")
    assert one.get_segment_data("a", mask="a > 1") is first
    one.get_segment_data.cache_clear()
    assert one.get_segment_data.cache_info().currsize == 0
    again = one.get_segment_data("a", mask="a > 1")
    assert again is not first and again.equals(first)
    assert one.filter_count == one.filter_count and one.filter_count.__self__ is one
    assert inspect.signature(one.filter_count) == inspect.signature(
        lambda condition, dataset_segment=ALL: None
    ).replace(return_annotation=int, parameters=[
        p.replace(annotation=a) for p, a in zip(inspect.signature(lambda condition, dataset_segment=ALL: None)
                                                .parameters.values(), (str, DatasetSegment))])


@pytest.mark.parametrize(
    "call",
    [
        lambda data: data.filter_count("a > 1"),
        lambda data: data.get_segment_data("a", mask="a > 1").tolist(),
        lambda data: data.feature_validation("a").tolist(),
    ],
)
def test_a_memoised_method_of_a_dataset_nobody_holds_runs_on_it(make, call):
    # the dataset lives only for the length of the expression
    assert call(make(x_train=pd.DataFrame({"a": [1.0, 2.0, 3.0]}), x_valid=pd.DataFrame({"a": [2.0, 4.0]})))
    method = make(x_train=pd.DataFrame({"a": [1.0, 2.0, 3.0]})).filter_count
    gc.collect()
    assert method("a > 1") == 2


def test_a_built_dataset_counts_without_a_name_bound_to_it():
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    data = pd.DataFrame({"age": np.arange(100.0), "y": np.arange(100) % 2})
    assert SimpleDatasetBuilder.dataset(features=data, label="y").filter_count("age > 49") > 0


# ---------------------------------------------------------------- missing values among categories


def test_categories_with_missing_values_come_last(make):
    x = pd.DataFrame({"k": ["b", None, "a", "b", np.nan], "n": [3.0, np.nan, 1.0, 2.0, 3.0]})
    d = make(x_train=x, categorical_features=["k"])
    categories = d.get_feature_categories("k")
    assert categories[:2] == ("a", "b") and len(categories) == 4 and all(pd.isna(v) for v in categories[2:])
    numbers = d.get_feature_categories("n")
    assert numbers[:3] == (1.0, 2.0, 3.0) and math.isnan(numbers[3])
    assert not d.all_identical("k")


@pytest.mark.parametrize(
    "values",
    [
        pd.Series([1.0, None, 3.0, 2.0], dtype="category"),
        pd.Series([1, None, 3, 2], dtype=object),
        pd.Series([1, pd.NA, 3, 2], dtype=object),
        pd.Series([1, None, 3, 2], dtype="Int64"),
    ],
)
def test_statistics_of_the_values_present(make, values):
    d = make(x_train=pd.DataFrame({"k": values}), categorical_features=["k"])
    assert d.mean("k") == 2.0 and d.median("k") == 2.0
    assert d.quantiles("k", [0.0, 1.0]) == [1.0, 3.0]


# ---------------------------------------------------------------- role order


def test_role_lists_follow_the_column_order(pandas_dataset):
    names = [f"column {i}" for i in range(60)]
    x = pd.DataFrame([range(60)], columns=names)
    shuffled = list(np.random.default_rng(7).permutation(names))
    d = pandas_dataset(x_train=x, feature_names=names, categorical_features=shuffled[:30] + shuffled[:3],
                       continuous_features=shuffled[30:], id_features=[names[5]])
    assert d.categorical_features == tuple(n for n in names if n in shuffled[:30] and n != names[5])
    assert d.continuous_features == tuple(n for n in names if n in shuffled[30:] and n != names[5])
    d.categorical_features = shuffled[40:]
    assert d.categorical_features == tuple(n for n in names if n in shuffled[40:])
    assert d.continuous_features == tuple(n for n in names if n not in shuffled[40:] and n != names[5])


# ---------------------------------------------------------------- rows held once

def shares(left, right):
    return np.shares_memory(np.asarray(left), np.asarray(right))


def test_splits_are_their_rows_of_the_stacked_frames(three_splits):
    """A dataset holds its rows once: each split's parts are row ranges of the
    stacked parts, and the side-by-side frames hold the columns of theirs."""
    d = three_splits
    for part, start in ((d._x_train, 0), (d._x_valid, 4), (d._x_test, 7)):
        assert shares(part["a"], d._all_features["a"]) and shares(part["b"], d._all_features["b"])
        stacked_rows = d._all_features.iloc[start:start + len(part)].reset_index(drop=True)
        pd.testing.assert_frame_equal(part, stacked_rows)
        assert isinstance(part.index, pd.RangeIndex) and part.index.start == 0
    assert shares(d._y_valid, d._all_target) and shares(d._prediction_valid, d._all_prediction)
    assert shares(d._all_validation["a"], d._x_valid["a"]) and shares(d._all_validation["i"], d._x_valid["i"])


def test_the_combined_frames_hold_the_feature_columns_of_their_parts(make):
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0], "i": [1, 2, 3]})
    parts = {}
    for split in ("train", "valid", "test"):
        parts.update({f"x_{split}": x, f"y_{split}": pd.Series([0, 1, 1], name="y"),
                      f"prediction_{split}": pd.Series([0.5, 1.5, 1.0], name="p")})
    d = make(target_name="y", prediction_name="p", **parts)
    assert list(d._all_data.columns) == ["a", "i", "y", "p"] and d._all_data["p"].dtype == "float64"
    assert shares(d._all_data["a"], d._all_features["a"]) and shares(d._all_data["i"], d._all_features["i"])
    for combined, features in ((d._all_training, d._x_train), (d._all_testing, d._x_test)):
        assert list(combined.columns) == ["a", "i", "y", "p"] and shares(combined["a"], features["a"])
        pd.testing.assert_frame_equal(combined, pd.concat([features, d._y_train, d._prediction_train], axis=1))


@pytest.mark.parametrize("valid", [
    pd.DataFrame({"a": [1.5, 2.5], "b": [7, 8]}),  # another dtype
    pd.DataFrame({"b": [7, 8], "a": [1, 2]}),  # another column order
    pd.DataFrame({"a": [1, 2], "b": [7, 8]}).astype({"b": "int32"}),
], ids=["dtype", "column-order", "int32"])
def test_a_split_of_another_layout_keeps_its_own(make, valid):
    train = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
    d = make(x_train=train, y_train=pd.Series([0, 1, 0]), x_valid=valid, y_valid=pd.Series([1, 1]))
    pd.testing.assert_frame_equal(d._x_train, train)
    pd.testing.assert_frame_equal(d._x_valid, valid)
    expected = pd.concat([train, valid], ignore_index=True)
    pd.testing.assert_frame_equal(d.all_features, expected)


@pytest.mark.parametrize("splits", [("train",), ("train", "valid"), ("train", "valid", "test")])
def test_the_dataset_shares_no_rows_with_the_given_parts(make, splits):
    given = {}
    for split in splits:
        given[f"x_{split}"] = pd.DataFrame({"a": [1.0, 2.0], "b": ["u", "v"]})
        given[f"y_{split}"] = pd.Series([0, 1], name="y")
        given[f"prediction_{split}"] = pd.Series([1, 1], name="p")
    d = make(target_name="y", prediction_name="p", **given)
    for name, part in given.items():
        part.iloc[0] = 9 if isinstance(part, pd.Series) else [9.0, "z"]
    assert d.all_features["a"].tolist() == [1.0, 2.0] * len(splits)
    assert d.all_features["b"].tolist() == ["u", "v"] * len(splits)
    assert d.target.tolist() == [0, 1] * len(splits) and d.prediction.tolist() == [1, 1] * len(splits)
    assert d._x_train["a"].tolist() == [1.0, 2.0] and d._y_train.tolist() == [0, 1]
