import hashlib
import re
import typing

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.abstract_dataset import DatasetSegment, PredictionCache
from zorq_quorvel.core.datasets.bias_dataset import BiasDataset
from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset, BiasPandasPredictionCache
from zorq_quorvel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

MASK128 = (1 << 128) - 1
FEATURES = ["age", "income", "city"]
COL = {"features_col": FEATURES, "cat_col": ["city"], "cont_col": ["age", "income"]}


def frame_hash(df):
    if len(df) == 0:
        return 0
    digest = df.apply(lambda r: int(hashlib.md5("|".join(map(str, r.to_list())).encode()).hexdigest(), 16), axis=1)
    return int(digest.sum()) & MASK128


def split(n, start=0):
    idx = range(start, start + n)
    x = pd.DataFrame(
        {
            "age": [i * 10 for i in idx],
            "income": [1.5 + i for i in idx],
            "city": [["rome", "oslo", "lima"][i % 3] for i in idx],
        },
        index=[1000 + i for i in idx],
    )
    y = pd.Series([i % 2 for i in idx], name="label", index=x.index)
    p = pd.Series(["F" if i % 3 == 0 else "M" for i in idx], name="sex", index=x.index)
    return x, y, p


def make(n=(6, 4, 3), **kw):
    x_tr, y_tr, p_tr = split(n[0])
    x_va, y_va, p_va = split(n[1], n[0])
    x_te, y_te, p_te = split(n[2], n[0] + n[1])
    args = dict(
        x_train=x_tr, y_train=y_tr, protected_train=p_tr, x_valid=x_va, y_valid=y_va, protected_valid=p_va,
        x_test=x_te, y_test=y_te, protected_test=p_te, col=dict(COL), target_name="label", protected_name="sex",
        name="adult",
    )
    args.update(kw)
    return BiasPandasDataset(**args)


@pytest.fixture
def dataset():
    return make()


def test_class_shape(dataset):
    assert isinstance(dataset, BiasDataset)
    assert issubclass(BiasPandasPredictionCache, PredictionCache)
    assert not isinstance(dataset, SimplePandasDataset)
    assert BiasPandasDataset.__mro__[2] is BiasDataset
    results = {name: typing.get_type_hints(BiasPandasDataset.__dict__[name].fget).get("return")
               for name in ("protected_name", "protected_training", "protected_validation", "protected_testing",
                            "protected")}
    assert results == {"protected_name": str, "protected_training": pd.Series, "protected_validation": pd.Series,
                       "protected_testing": pd.Series, "protected": pd.Series}


# ------------------------------------------------------------------ construction


def test_col_is_required():
    x, y, p = split(3)
    with pytest.raises(ValueError, match="^col must not be None$"):
        BiasPandasDataset(x_train=x, y_train=y, protected_train=p)
    with pytest.raises(KeyError, match="cat_col"):
        BiasPandasDataset(x_train=x, y_train=y, protected_train=p, col={"features_col": FEATURES})


def test_checksums_of_training_only_dataset():
    x, y, p = split(4)
    ds = BiasPandasDataset(x_train=x, y_train=y, protected_train=p, col=COL)
    assert list(ds.checksum) == ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid",
                                 "protected_valid", "y_test", "protected_test"]
    parts = [frame_hash(x), frame_hash(y.to_frame()), frame_hash(p.to_frame())]
    assert ds.checksum["x_train"] == format(parts[0], "x")
    assert ds.checksum["protected_train"] == format(parts[2], "x")
    assert ds.checksum["protected_test"] == "0"
    assert ds.overall_checksum == format(sum(parts) & MASK128, "x")
    assert ds.get_dataset_checksum() is ds.checksum


def test_prediction_keys_and_algorithmic():
    x, y, p = split(4)
    with_pred = BiasPandasDataset(x_train=x, y_train=y, protected_train=p, col=COL, prediction_name="pred")
    assert list(with_pred.checksum)[-3:] == ["prediction_train", "prediction_valid", "prediction_test"]
    assert with_pred.checksum["prediction_train"] == "0"
    algorithmic = BiasPandasDataset(x_train=x, y_train=y, protected_train=p, col=COL, is_algorithmic=True)
    assert algorithmic.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
    assert algorithmic.overall_checksum == "0"


def test_equal_data_equal_checksums_renaming_changes_nothing(dataset):
    other = make(protected_name="gender")
    assert other.checksum == dataset.checksum
    assert other.overall_checksum == dataset.overall_checksum
    assert other.id != dataset.id


def test_protected_storage_and_alignment(dataset):
    assert dataset.protected_name == "sex"
    assert list(dataset.protected_training.index) == list(range(6))
    assert list(dataset._all_training["sex"]) == list(dataset.protected_training)
    assert list(dataset._all_training.columns)[-1] == "sex"
    assert list(dataset.protected.index) == list(range(13))
    assert list(dataset.protected) == list(dataset.protected_training) + list(dataset.protected_validation) + list(
        dataset.protected_testing
    )
    x, y, p = split(3)
    unnamed = BiasPandasDataset(x_train=x, y_train=y, protected_train=p, col=COL)
    assert unnamed.protected_name == "protected"
    assert "protected" in unnamed._all_training and unnamed.protected_training.name == "sex"
    assert unnamed.protected_validation.dtype == np.int64 and len(unnamed.protected_validation) == 0


@pytest.mark.parametrize(
    "kw, message",
    [
        ({"protected_train": pd.Series(["F", "M"])}, "training split has 2 values, but the split has 6 rows"),
        ({"protected_valid": None}, "validation split has 0 values, but the split has 4 rows"),
        ({"protected_test": pd.Series(list("FMFMF"))}, "test split has 5 values, but the split has 3 rows"),
    ],
)
def test_protected_length_must_match_split(kw, message):
    with pytest.raises(ValueError, match=message):
        make(**kw)


def test_history_copies_and_appends():
    parent = make()
    assert len(parent.history) == 1
    entry = parent.history[0]
    assert entry[0] == parent.id and entry[1] == "adult" and entry[2] is parent.checksum
    passed = parent.history
    child = make(history=passed, name=None)
    assert parent.history is passed and len(passed) == 1
    assert len(child.history) == 2 and child.history[0] is entry
    assert child.history[-1] == (child.id, "", child.checksum)
    assert child.get_dataset_history() is child.history


def test_to_dataframe(dataset):
    df = dataset.to_dataframe()
    assert list(df.columns)[-1] == "sex"
    assert list(df["sex"]) == list(dataset.protected)
    assert len(df) == 13


def test_protected_name_equal_to_a_feature():
    x, y, _ = split(3)
    p = pd.Series(["a", "b", "c"], index=x.index)
    ds = BiasPandasDataset(x_train=x, y_train=y, protected_train=p, col=COL, protected_name="city")
    assert list(ds._all_training.columns).count("city") == 1
    assert list(ds._all_training["city"]) == ["a", "b", "c"]
    df = ds.to_dataframe()
    assert list(df.columns).count("city") == 1 and list(df.columns).index("city") == 2


# ------------------------------------------------------------------ filter


@pytest.mark.parametrize(
    "segment, sizes",
    [
        (DatasetSegment.ALL, (2, 2, 1)),
        (DatasetSegment.TRAINING, (2, 4, 3)),
        (DatasetSegment.VALIDATION, (6, 2, 3)),
        (DatasetSegment.TESTING, (6, 4, 1)),
    ],
)
def test_filter_keeps_unselected_splits_whole(dataset, segment, sizes):
    out = dataset.filter("sex == 'F'", segment)
    for part in ("_x", "_y", "_protected"):
        got = tuple(len(getattr(out, part + s)) for s in ("_train", "_valid", "_test"))
        assert got == sizes
    if segment == DatasetSegment.ALL:
        assert set(out.protected) == {"F"}


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.filter("sex == 'F'", "training"),
        lambda d: d.filter("sex == 'F'", "not a segment"),
        lambda d: d.get_segment_data("sex", "validation"),
        lambda d: d.get_segment_data("sex", "validation", "age > 3"),
        lambda d: d.get_segment_data("age", "validation"),
    ],
)
def test_unknown_segments_are_refused(dataset, call):
    with pytest.raises(ValueError, match=r"^Unknown dataset segment '[a-z ]+'; the segments are DatasetSegment\.ALL"):
        call(dataset)


def test_filter_selects_matching_rows(dataset):
    out = dataset.filter("age >= 20 and label == 1", DatasetSegment.ALL)
    assert list(out._x_train["age"]) == [30, 50]
    assert list(out._y_train) == [1, 1]
    assert list(out.protected_training) == ["F", "M"]
    assert list(out._x_valid["age"]) == [70, 90]
    assert out.name == "adult|age >= 20 and label == 1"
    assert out.has_predictions is False
    assert out.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
    assert len(out.history) == 2 and out.history[0] is dataset.history[0]
    assert out.protected_name == "sex" and out.target_name == "label"
    assert dataset.filter("age > 1000").number_of_samples == 0


def test_filter_older_condition_form_selects_same_rows(dataset):
    a = dataset.filter('"age" > 30 and "sex" == "F"')
    b = dataset.filter("age > 30 and sex == 'F'")
    for part in ("_x_train", "_x_valid", "_x_test"):
        pd.testing.assert_frame_equal(getattr(a, part), getattr(b, part))


@pytest.mark.parametrize("condition", ["age.__class__", "__import__('os').system('true')", "age + 1"])
def test_filter_refuses_unsafe_or_non_boolean_conditions(dataset, condition):
    with pytest.raises(ValueError):
        dataset.filter(condition)


# ------------------------------------------------------------------ segment data and profiles


def test_get_segment_data_protected(dataset):
    valid = dataset.get_segment_data("sex", DatasetSegment.VALIDATION)
    assert valid is dataset.protected_validation
    masked = dataset.get_segment_data("sex", DatasetSegment.VALIDATION, "age >= 80")
    assert list(masked.index) == [2, 3] and list(masked) == ["M", "F"]
    assert dataset.get_segment_data("sex", DatasetSegment.VALIDATION, "age >= 80") is masked
    everything = dataset.get_segment_data("sex", DatasetSegment.ALL, "label == 1")
    assert len(everything) == 6
    other = dataset.get_segment_data("age", DatasetSegment.TRAINING)
    assert list(other) == [0, 10, 20, 30, 40, 50]


def test_generate_data_profile_adds_protected_last(dataset):
    profile = dataset.generate_data_profile()
    last = profile.feature_profiles[-1]
    assert last.feature == "sex" and last.condition is None
    assert [p.feature for p in profile.feature_profiles].count("sex") == 1
    grouped = dataset.generate_data_profile(group_by="city")
    assert [p.feature for p in grouped.feature_profiles].count("sex") == 1
    assert grouped.feature_profiles[-1].feature == "sex"


def test_generate_data_profile_with_protected_among_features():
    x, y, _ = split(4)
    x["sex"] = ["F", "M", "F", "M"]
    col = {"features_col": FEATURES + ["sex"], "cat_col": ["city", "sex"], "cont_col": ["age", "income"]}
    ds = BiasPandasDataset(x_train=x, y_train=y, protected_train=x["sex"], col=col, protected_name="sex",
                           target_name="label")
    profile = ds.generate_data_profile()
    features = [p.feature for p in profile.feature_profiles]
    assert features.count("sex") == 1 and features[-1] == "sex"


# ------------------------------------------------------------------ compare_feature


def test_compare_feature(dataset):
    same = make()
    assert dataset.compare_feature(same, "sex") is True
    assert dataset.compare_feature(same, "label") is True
    assert dataset.compare_feature(same, "age") is True
    assert dataset.compare_feature(make(n=(5, 4, 3)), "age") is False
    x_tr, y_tr, _ = split(6)
    x_va, y_va, _ = split(4, 6)
    x_te, y_te, _ = split(3, 10)
    simple = SimplePandasDataset(x_train=x_tr, y_train=y_tr, x_valid=x_va, y_valid=y_va, x_test=x_te, y_test=y_te,
                                 feature_names=FEATURES, categorical_features=["city"],
                                 continuous_features=["age", "income"], target_name="label")
    assert dataset.compare_feature(simple, "sex") is False
    assert dataset.compare_feature(simple, "age") is True
    changed = make(protected_test=pd.Series(["F", "F", "F"]))
    assert dataset.compare_feature(changed, "sex") is False


def test_compare_feature_missing_values_equal():
    x, y, p = split(3)
    x["income"] = [1.0, np.nan, 2.0]
    p[:] = ["F", None, "M"]
    a = BiasPandasDataset(x_train=x, y_train=y, protected_train=p, col=COL)
    b = BiasPandasDataset(x_train=x.copy(), y_train=y, protected_train=p.copy(), col=COL)
    assert a.compare_feature(b, "income") is True
    assert a.compare_feature(b, "protected") is True
    empty = BiasPandasDataset(col=COL)
    assert empty.compare_feature(BiasPandasDataset(col=COL), "age") is True


# ------------------------------------------------------------------ ordering check


def ordering_dataset(ids=False):
    x = pd.DataFrame({"low": [1, 5, 3, np.nan], "high": [2, 4, 3, 1], "cid": [7, 8, 9, 10], "oid": [12, 13, 14, 15]})
    col = {"features_col": ["low", "high", "cid", "oid"], "cat_col": [], "cont_col": ["low", "high", "cid", "oid"]}
    return BiasPandasDataset(
        x_train=x, y_train=pd.Series([0, 9, 0, 0]), protected_train=pd.Series([3, 0, 0, 0]), col=col,
        id_features=["cid", "oid"] if ids else None, target_name="t", protected_name="g",
    )


def test_ordering_violations_without_ids():
    rows = list(ordering_dataset().check_column_ordering_violations("high", "low"))
    assert [label for label, _ in rows] == [1]
    label, row = rows[0]
    assert list(row.index) == ["order_violation_id", "low", "high"]
    assert row["order_violation_id"] == 1 and row["low"] == 5
    # the target and the protected column can take either role
    both = list(ordering_dataset().check_column_ordering_violations("g", "t"))
    assert [label for label, _ in both] == [1]
    assert list(ordering_dataset().check_column_ordering_violations("low", "low")) == []


def test_ordering_violations_with_ids():
    ds = ordering_dataset(ids=True)
    rows = list(ds.check_column_ordering_violations("high", "low"))
    assert rows[0][1]["order_violation_id"] == "cid=8|oid=13"
    rows = list(ds.check_column_ordering_violations("high", "low", ids=()))
    assert rows[0][1]["order_violation_id"] == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (("nope", "low"), "Feature or target nope does not exist."),
        (("high", "nope"), "Feature or target nope does not exist."),
        (("high", "low", ("cid", "low")), "low is not a valid id feature."),
    ],
)
def test_ordering_violations_errors(args, message):
    with pytest.raises(ValueError, match=message):
        ordering_dataset(ids=True).check_column_ordering_violations(*args)


# ------------------------------------------------------------------ metric parameters


@pytest.mark.parametrize("mask", ["", "age >= 80", "city == 'rome' or income < 8", '"age" >= 80', "age > 1000"])
def test_protected_params_match_metric_params_row_for_row(dataset, mask):
    protected = dataset.get_protected_metric_calculation_params(mask)
    features, _, _, _ = dataset.get_metric_calculation_params(mask.replace('"age"', "age"))
    assert list(protected.index) == list(range(len(features)))
    # ages are unique, so they tell which validation rows were selected
    expected = dataset.protected_validation[dataset._x_valid["age"].isin(features["age"])]
    assert list(protected) == list(expected)


# ------------------------------------------------------------------ prediction cache


def predictions(ds, preds):
    frame = ds._x_valid.copy()
    frame["label"] = ds._y_valid.to_numpy()
    frame["sex"] = ds.protected_validation.to_numpy()
    frame["pred"] = preds
    frame.index = [50, 51, 52, 53]
    return frame


def test_prediction_cache_lifecycle(dataset):
    assert dataset.get_predictions_cache() is None
    frame = predictions(dataset, [1, 0, 1, 0])
    dataset.cache_predictions(frame, "pred")
    cache = dataset.get_predictions_cache()
    assert isinstance(cache, BiasPandasPredictionCache)
    pd.testing.assert_frame_equal(cache.get_data(), frame.reset_index(drop=True))
    assert cache.get_data("") is cache.get_data()
    assert list(cache.get_predicted()) == [1, 0, 1, 0]
    assert list(cache.get_protected("pred == 1")) == ["F", "M"]
    asked = cache.get_predicted("age >= 80")
    assert cache.get_cache_query("age >= 80") is cache.get_cache_query("age >= 80")

    dataset.cache_predictions(predictions(dataset, [0, 1, 0, 1]), "pred")
    assert dataset.get_predictions_cache() is cache
    assert list(asked) == [1, 0]
    assert list(cache.get_predicted("age >= 80")) == [0, 1]


@pytest.mark.parametrize("primed", [False, True])
@pytest.mark.parametrize("condition", ["age >= 70", "city == 'rome'", '"age" >= 70', '"city" == "rome"'])
def test_prediction_cache_roads_agree(condition, primed):
    ds = make()
    if primed:
        # the dataset evaluates the text on its validation split first
        try:
            ds.get_eval(DatasetSegment.VALIDATION, condition)
        except Exception:
            pass
    ds.cache_predictions(predictions(ds, [1, 0, 1, 0]), "pred")
    plain = condition.replace('"age"', "age").replace('"city" == "rome"', "city == 'rome'")
    expected = predictions(ds, [1, 0, 1, 0]).reset_index(drop=True).query(plain)
    got = ds.get_predictions_cache().get_data(condition)
    assert list(got["age"]) == list(expected["age"])


def test_prediction_cache_uses_shared_masks(dataset):
    dataset.cache_predictions(predictions(dataset, [1, 0, 1, 0]), "pred")
    cache = dataset.get_predictions_cache()
    assert cache._eval_cache is dataset._eval_cache[DatasetSegment.VALIDATION]
    dataset.get_eval(DatasetSegment.VALIDATION, "age < 80")
    assert list(cache.get_target("age < 80")) == list(dataset._y_valid[:2])
    # a stored mask answers without evaluating the text again
    masks = dataset._eval_cache[DatasetSegment.VALIDATION]
    masks["age >= 0"] = pd.Series([True, False, False, True])
    assert list(cache.get_data("age >= 0")["age"]) == [60, 90]


# Each road of get_cache_query: a stored mask serves a pandas expression only
# (not the quoted-column text it is stored under), a text the older form
# refuses is still answered by stored masks of its clauses, and the refusals
# keep their messages.
@pytest.mark.parametrize(
    "condition, ages",
    [
        ("'a`b' > 3", [60, 70]),
        ("'a`b' > 3 and `age` > 1", [60, 70]),
        ('"age" >= 0', [60, 70, 80, 90]),
        ("\"age\" >= 80 and city == 'rome'", [90]),
        ("age >= 80", [80, 90]),
        ('"age" ~ 3', 'Unknown operator "~"'),
        ("age.__class__", r"The condition 'age.__class__' is not allowed: attribute access"),
        ("nope > 1", "names the column 'nope', which the data does not have"),
        ("'a`b' > 3 or `age` > 1", "the column name 'a`b' cannot be used"),
    ],
)
def test_prediction_cache_query_roads(dataset, condition, ages):
    dataset.cache_predictions(predictions(dataset, [1, 0, 1, 0]), "pred")
    cache = dataset.get_predictions_cache()
    cache.set_eval_cache(
        {"'a`b' > 3": pd.Series([True, True, False, False]), '"age" >= 0': pd.Series([True, False, False, False])}
    )
    if isinstance(ages, str):
        with pytest.raises(ValueError, match=re.escape(ages)):
            cache.get_cache_query(condition)
    else:
        assert list(cache.get_cache_query(condition)["age"]) == ages


def test_cache_predictions_with_condition(dataset):
    dataset.cache_predictions(predictions(dataset, [1, 0, 1, 0]), "pred", "pred == 1")
    assert list(dataset.get_predictions_cache().get_data()["age"]) == [60, 80]
    dataset.cache_predictions(predictions(dataset, [1, 0, 1, 0]), "pred", '"sex" == "M"')
    assert list(dataset.get_predictions_cache().get_protected()) == ["M", "M"]
    with pytest.raises(ValueError):
        dataset.cache_predictions(predictions(dataset, [1, 0, 1, 0]), "pred", "pred.__class__")
