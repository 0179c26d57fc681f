import hashlib

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.abstract_dataset import DatasetSegment, PredictionCache
from zorq_quorvel.core.datasets.pandas.simple_pandas_dataset import (
    SimplePandasDataset,
    SimplePandasPredictionCache,
)
from zorq_quorvel.core.datasets.simple_dataset import SimpleDataset

MASK128 = (1 << 128) - 1


def row_hash(values):
    text = "|".join(str(v) for v in values)
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def frame_hash(df):
    if len(df) == 0:
        return 0
    return int(df.apply(lambda r: row_hash(r.to_list()), axis=1).sum()) & MASK128


FEATURES = ["age", "income", "city"]
ROLES = dict(categorical_features=["city"], continuous_features=["age", "income"])


def split(n, start=0):
    x = pd.DataFrame(
        {
            "age": np.arange(start, start + n) * 10,
            "income": np.arange(start, start + n) + 1.5,
            "city": [["rome", "oslo", "lima"][i % 3] for i in range(start, start + n)],
        }
    )
    y = pd.Series([(i % 2) for i in range(start, start + n)], name="label", dtype="int64")
    return x, y


@pytest.fixture
def dataset():
    x_tr, y_tr = split(6)
    x_va, y_va = split(4, 6)
    x_te, y_te = split(3, 10)
    return SimplePandasDataset(
        x_train=x_tr, y_train=y_tr, x_valid=x_va, y_valid=y_va, x_test=x_te, y_test=y_te,
        feature_names=FEATURES, target_name="label", name="adult", **ROLES,
    )


def test_class_shape():
    assert issubclass(SimplePandasDataset, SimpleDataset)
    assert issubclass(SimplePandasPredictionCache, PredictionCache)
    assert SimplePandasDataset.__doc__ == "Implementation of the Simple dataset class using pandas and numpy"
    assert SimplePandasDataset.__module__ == "zorq_quorvel.core.datasets.pandas.simple_pandas_dataset"


# ------------------------------------------------------------------ checksums


def test_checksums_of_training_only_dataset():
    x, y = split(5)
    ds = SimplePandasDataset(x_train=x, y_train=y, feature_names=FEATURES, target_name="label", **ROLES)
    assert list(ds.checksum) == ["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"]
    assert ds.checksum["x_valid"] == ds.checksum["x_test"] == "0"
    assert ds.checksum["y_valid"] == ds.checksum["y_test"] == "0"
    hx, hy = frame_hash(x), frame_hash(y.to_frame())
    assert ds.checksum["x_train"] == format(hx, "x")
    assert ds.checksum["y_train"] == format(hy, "x")
    assert ds.overall_checksum == format((hx + hy) & MASK128, "x")
    assert ds.get_dataset_checksum() is ds.checksum


def test_prediction_parts_follow_prediction_name():
    x, y = split(4)
    pred = pd.Series([1, 0, 1, 1], name="p")
    with_name = SimplePandasDataset(
        x_train=x, y_train=y, prediction_train=pred, feature_names=FEATURES, target_name="label",
        prediction_name="p", **ROLES,
    )
    assert list(with_name.checksum)[-3:] == ["prediction_train", "prediction_valid", "prediction_test"]
    assert with_name.checksum["prediction_train"] == format(frame_hash(pred.to_frame()), "x")
    assert with_name.checksum["prediction_valid"] == "0"
    without_name = SimplePandasDataset(
        x_train=x, y_train=y, prediction_train=pred, feature_names=FEATURES, target_name="label", **ROLES
    )
    assert not any(k.startswith("prediction") for k in without_name.checksum)
    assert without_name.has_predictions is False


def test_algorithmic_dataset_hashes_nothing(monkeypatch):
    import zorq_quorvel.core.datasets.pandas.simple_pandas_dataset as mod

    def refuse(df):
        raise AssertionError("hashed")

    monkeypatch.setattr(mod, "hash_pandas_df", refuse)
    x, y = split(4)
    ds = SimplePandasDataset(x_train=x, y_train=y, feature_names=FEATURES, target_name="label",
                             is_algorithmic=True, **ROLES)
    assert set(ds.checksum.values()) == {"0"} and len(ds.checksum) == 6
    assert ds.overall_checksum == "0"


def test_checksums_ignore_row_order_names_and_split(dataset):
    x, y = split(13)
    shuffled = np.random.default_rng(3).permutation(13)
    other = SimplePandasDataset(
        x_train=x.iloc[shuffled[:7]].rename(columns=str.upper), y_train=y.iloc[shuffled[:7]],
        x_valid=x.iloc[shuffled[7:]].rename(columns=str.upper), y_valid=y.iloc[shuffled[7:]],
        feature_names=[f.upper() for f in FEATURES], target_name="label",
        categorical_features=["CITY"], continuous_features=["AGE", "INCOME"],
    )
    assert other.checksum["x_train"] != dataset.checksum["x_train"]
    assert other.overall_checksum == dataset.overall_checksum
    again = SimplePandasDataset(
        x_train=x.iloc[:6].iloc[::-1], y_train=y.iloc[:6].iloc[::-1], x_valid=x.iloc[6:10], y_valid=y.iloc[6:10],
        x_test=x.iloc[10:], y_test=y.iloc[10:], feature_names=FEATURES, target_name="label", **ROLES,
    )
    assert again.checksum == dataset.checksum
    assert again.id != dataset.id


def test_target_checksum_is_sum_of_digests_and_wraps():
    x = pd.DataFrame({"f": [0, 0]})
    y = pd.Series([1, 2])
    ds = SimplePandasDataset(x_train=x, y_train=y, feature_names=["f"], continuous_features=["f"])
    expected = (row_hash(["1"]) + row_hash(["2"])) & MASK128
    assert ds.checksum["y_train"] == format(expected, "x")
    total = 2 * row_hash(["0"]) + row_hash(["1"]) + row_hash(["2"])
    assert ds.overall_checksum == format(total & MASK128, "x")
    assert all(len(v) <= 32 and v == v.lower() for v in ds.checksum.values())


def test_history_is_kept_as_given():
    x, y = split(3)
    hist = [("id0", "parent", {})]
    ds = SimplePandasDataset(x_train=x, y_train=y, feature_names=FEATURES, history=hist, **ROLES)
    assert ds.history is hist and ds.get_dataset_history() is hist
    assert SimplePandasDataset(x_train=x, y_train=y, feature_names=FEATURES, **ROLES).history == []


def test_validation_errors_come_from_shared_initialisation():
    x, y = split(3)
    with pytest.raises(ValueError, match="No feature names specified."):
        SimplePandasDataset(x_train=x, y_train=y)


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
def test_filter_by_segment(dataset, segment, sizes):
    out = dataset.filter("city == 'rome'", segment)
    assert (len(out._x_train), len(out._x_valid), len(out._x_test)) == sizes
    assert (len(out._y_train), len(out._y_valid), len(out._y_test)) == sizes
    if segment in (DatasetSegment.ALL, DatasetSegment.TRAINING):
        assert list(out._x_train["age"]) == [0, 30]
        assert list(out._y_train) == [0, 1]
        assert list(out._x_train.index) == [0, 1]


def test_filter_unselected_splits_stay_whole(dataset):
    out = dataset.filter("age > 1000", DatasetSegment.VALIDATION)
    assert len(out._x_valid) == 0
    pd.testing.assert_frame_equal(out._x_train, dataset._x_train)
    pd.testing.assert_frame_equal(out._x_test, dataset._x_test)


def test_filter_result_properties(dataset):
    out = dataset.filter("age > 30")
    assert isinstance(out, SimplePandasDataset)
    assert out.name == "adult|age > 30"
    assert out.filter("city == 'rome'").name == "adult|age > 30|city == 'rome'"
    assert out.history is dataset.history
    assert set(out.checksum.values()) == {"0"} and out.overall_checksum == "0"
    assert out.all_feature_names == dataset.all_feature_names
    assert out.target_name == "label"
    empty = dataset.filter("age > 1000")
    assert empty.number_of_samples == 0


def test_filter_unnamed_and_predictions_dropped():
    x, y = split(4)
    ds = SimplePandasDataset(x_train=x, y_train=y, prediction_train=y.rename("p"), feature_names=FEATURES,
                             target_name="label", prediction_name="p", **ROLES)
    out = ds.filter("label == 1")
    assert out.name == "None|label == 1"
    assert out.has_predictions is False
    assert list(out._y_train) == [1, 1]
    # the prediction column can be named too
    assert len(ds.filter("p == 0")._x_train) == 2


@pytest.mark.parametrize("segment", ["training", "not a segment", 1, None])
def test_filter_refuses_an_unknown_segment(dataset, segment):
    """An unknown split name used to return every row unfiltered."""
    with pytest.raises(ValueError) as err:
        dataset.filter("age > 30", dataset_segment=segment)
    assert str(err.value) == (
        f"Unknown dataset segment {segment!r}; the segments are DatasetSegment.ALL, DatasetSegment.TRAINING, "
        "DatasetSegment.VALIDATION, DatasetSegment.TESTING."
    )


@pytest.mark.parametrize(
    "condition, error",
    [
        ("age.__class__", ValueError),
        ("__import__('os').system('true')", ValueError),
        ("age + 1", ValueError),
        ("no_such_column > 1", Exception),
    ],
)
def test_filter_rejects_bad_conditions(dataset, condition, error):
    with pytest.raises(error):
        dataset.filter(condition)


# ------------------------------------------------------------------ compare_feature


def test_compare_feature(dataset):
    x_tr, y_tr = split(6)
    x_va, y_va = split(4, 6)
    x_te, y_te = split(3, 10)
    same = SimplePandasDataset(x_train=x_tr, y_train=y_tr, x_valid=x_va, y_valid=y_va, x_test=x_te, y_test=y_te,
                               feature_names=FEATURES, target_name="label", **ROLES)
    assert dataset.compare_feature(same, "age") is True
    assert dataset.compare_feature(same, "label") is True
    changed = x_te.copy()
    changed.loc[0, "city"] = "bern"
    other = SimplePandasDataset(x_train=x_tr, y_train=y_tr, x_valid=x_va, y_valid=y_va, x_test=changed,
                                y_test=y_te, feature_names=FEATURES, target_name="label", **ROLES)
    assert dataset.compare_feature(other, "city") is False
    assert dataset.compare_feature(other, "age") is True
    smaller = SimplePandasDataset(x_train=x_tr, y_train=y_tr, feature_names=FEATURES, target_name="label", **ROLES)
    assert dataset.compare_feature(smaller, "no such feature") is False  # sizes differ: no values read
    with pytest.raises(ValueError, match="Unknown feature"):
        dataset.compare_feature(same, "no such feature")


@pytest.mark.parametrize(
    "left, right, equal",
    [
        ([1.0, np.nan, 3.0], [1.0, np.nan, 3.0], True),
        ([1.0, np.nan, 3.0], [1.0, 2.0, 3.0], False),
        (["a", None, "c"], ["a", None, "c"], True),
        (["a", None, "c"], ["a", np.nan, "c"], True),
        ([1, 2, 3], [1.0, 2.0, 3.0], True),
        (pd.to_datetime(["2020-01-01", None, "2020-01-03"]), pd.to_datetime(["2020-01-01", None, "2020-01-03"]),
         True),
        ([1, 2, 3], ["1", "2", "3"], False),
    ],
)
def test_compare_feature_missing_values_equal(left, right, equal):
    def make(values):
        x = pd.DataFrame({"f": values})
        return SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1, 0]), feature_names=["f"],
                                   categorical_features=["f"])

    assert make(left).compare_feature(make(right), "f") is equal


def test_compare_feature_empty_datasets():
    a = SimplePandasDataset(feature_names=["f"], continuous_features=["f"])
    b = SimplePandasDataset(feature_names=["f"], continuous_features=["f"])
    assert a.compare_feature(b, "f") is True


# ------------------------------------------------------------------ prediction cache


def predictions_frame(ds, preds):
    frame = ds._x_valid.copy()
    frame["label"] = ds._y_valid.to_numpy()
    frame["pred"] = preds
    frame.index = [100, 101, 102, 103]
    return frame


def test_prediction_cache_lifecycle(dataset):
    assert dataset.get_predictions_cache() is None
    first = predictions_frame(dataset, [1, 1, 0, 0])
    dataset.cache_predictions(first, "pred", "")
    cache = dataset.get_predictions_cache()
    assert isinstance(cache, SimplePandasPredictionCache)
    assert list(cache.get_data("").index) == [0, 1, 2, 3]
    assert cache.get_data("") is cache.get_data()
    assert cache.get_protected("age > 0") is None
    before = cache.get_predicted("label == 1")
    assert list(before) == [1, 0]

    second = predictions_frame(dataset, [0, 0, 1, 1])
    dataset.cache_predictions(second, "pred", "")
    assert dataset.get_predictions_cache() is cache
    assert list(cache.get_predicted("label == 1")) == [0, 1]
    assert list(cache.get_target()) == list(dataset._y_valid)


def test_prediction_cache_memo_returns_same_frame(dataset):
    dataset.cache_predictions(predictions_frame(dataset, [1, 0, 1, 0]), "pred", "")
    cache = dataset.get_predictions_cache()
    assert cache.get_cache_query("pred == 1") is cache.get_cache_query("pred == 1")


def test_prediction_cache_uses_dataset_masks(dataset):
    dataset.cache_predictions(predictions_frame(dataset, [1, 0, 1, 0]), "pred", "")
    cache = dataset.get_predictions_cache()
    mask = dataset.get_eval(DatasetSegment.VALIDATION, "age >= 80")
    assert list(mask) == [False, False, True, True]
    # the stored mask answers, the same rows as a query on the cached frame
    assert list(cache.get_data("age >= 80")["age"]) == [80, 90]
    assert cache._eval_cache is dataset._eval_cache[DatasetSegment.VALIDATION]
    # a condition on target or prediction, which the features cannot answer
    assert list(cache.get_target("pred == 1 and label == 0")) == [0, 0]


def test_cache_predictions_with_condition(dataset):
    dataset.cache_predictions(predictions_frame(dataset, [1, 0, 1, 0]), "pred", "pred == 1")
    cache = dataset.get_predictions_cache()
    assert list(cache.get_data().index) == [0, 1]
    assert list(cache.get_data()["age"]) == [60, 80]
    with pytest.raises(ValueError):
        dataset.cache_predictions(predictions_frame(dataset, [1, 0, 1, 0]), "pred", "pred.__class__")
    # the failed call left the cache as it was
    assert list(cache.get_data()["age"]) == [60, 80]


def test_a_prediction_cache_nobody_holds_is_freed():
    import gc
    import weakref

    x_va, y_va = split(4, 6)
    dataset = SimplePandasDataset(x_valid=x_va, y_valid=y_va, feature_names=FEATURES, target_name="label", **ROLES)
    dataset.cache_predictions(predictions_frame(dataset, [1, 0, 1, 0]), "pred", "")
    cache = dataset.get_predictions_cache()
    assert list(cache.get_data("pred == 1")["pred"]) == [1, 1]
    assert cache.get_cache_query.cache_info().currsize == 1
    dataset_ref, cache_ref = weakref.ref(dataset), weakref.ref(cache)
    del dataset, cache
    gc.collect()
    assert dataset_ref() is None and cache_ref() is None
