"""The state a pandas dataset's hot paths read (its frames and predictions,
the masks of its conditions with their counts, the memos of filter_count,
get_segment_data (a bias dataset's too) and feature_validation): it never
serves rows of a frame that was replaced, a copy or an unpickled dataset has
its own, and the hooks a subclass overrides are still the ones called."""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.abstract_dataset import DatasetSegment

ALL, TRAINING, VALIDATION, TESTING = (
    DatasetSegment.ALL,
    DatasetSegment.TRAINING,
    DatasetSegment.VALIDATION,
    DatasetSegment.TESTING,
)


@pytest.fixture
def dataset(pandas_dataset):
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": ["u", "v", "u", "w"]})
    return pandas_dataset(
        x_train=x, y_train=pd.Series([0, 1, 0, 1], name="y"),
        x_valid=x.iloc[:3], y_valid=pd.Series([1, 1, 0], name="y"),
        x_test=x.iloc[1:], y_test=pd.Series([0, 0, 1], name="y"),
        feature_names=["a", "b"], categorical_features=["b"], continuous_features=["a"], target_name="y",
    )


def _warm(d, segment, condition):
    """Every road to the segment's rows under `condition`, taken once, so
    that each has a mask and a memo entry to serve again."""
    return (d.filter_count(condition, segment), d.get_segment_data("a", segment, condition).tolist(),
            d.get_segment_data("y", segment, condition).tolist(), d.get_eval(segment, condition).tolist())


# What replacing one stored frame must change: (field, segment read through
# it, new value of the field (given the dataset), expected count, a values,
# y values and mask of "a > 1" on the segment afterwards).
REPLACED = [
    ("_x_valid", VALIDATION, lambda d: pd.DataFrame({"a": [5.0, 0.0, 3.0], "b": list("uuv")}), 2, [5.0, 3.0], [1, 0],
     [True, False, True]),
    ("_x_train", TRAINING, lambda d: pd.DataFrame({"a": [0.0, 9.0, 9.0, 0.5], "b": list("uvuw")}), 2, [9.0, 9.0],
     [1, 0], [False, True, True, False]),
    ("_all_data", ALL, lambda d: d._all_data.assign(a=-d._all_data["a"]), 0, [], [], [False] * 10),
    ("_y_test", TESTING, lambda d: pd.Series([7, 8, 9], name="y"), 3, [2.0, 3.0, 4.0], [7, 8, 9], [True] * 3),
]


@pytest.mark.parametrize("field, segment, replacement, count, a_values, y_values, mask", REPLACED,
                         ids=[case[0] for case in REPLACED])
def test_a_replaced_frame_serves_no_stale_rows(dataset, field, segment, replacement, count, a_values, y_values, mask):
    condition = "a > 1"
    before = _warm(dataset, segment, condition)
    new = replacement(dataset)
    setattr(dataset, field, new)
    assert getattr(dataset, field) is new
    if field == "_all_data":
        # ALL reads its conditions on _all_data and its values on _all_features
        assert dataset.filter_count(condition, segment) == count
        assert dataset.get_eval(segment, condition).tolist() == mask
        return
    after = _warm(dataset, segment, condition)
    assert after == (count, a_values, y_values, mask) != before
    assert dataset.filter_count.cache_info().misses == 1


def test_replacing_a_frame_leaves_the_other_segments_masks(dataset):
    kept = dataset.get_eval(TRAINING, "a > 1")
    dataset.get_eval(VALIDATION, "a > 1")
    dataset._x_valid = dataset._x_valid.copy()
    assert "a > 1" not in dataset._eval_cache[VALIDATION]
    assert dataset.get_eval(TRAINING, "a > 1") is kept


def test_replacing_the_mask_caches_forgets_the_counts(dataset):
    assert dataset.filter_count("a > 1", VALIDATION) == 2
    caches = {segment: type(dataset._eval_cache[segment])() for segment in DatasetSegment}
    dataset._eval_cache = caches
    assert dataset._eval_cache is caches
    # a mask stored by hand is what the dataset counts from now on
    caches[VALIDATION]["a > 1"] = pd.Series([True, True, True])
    assert dataset.filter_count("a > 1", VALIDATION) == 3
    assert dataset.get_segment_data("a", VALIDATION, "a > 1").tolist() == [1.0, 2.0, 3.0]


def test_a_copy_keeps_its_own_state(dataset):
    assert dataset.filter_count("a > 1", VALIDATION) == 2
    clone = copy.copy(dataset)
    clone._x_valid = pd.DataFrame({"a": [5.0, 0.0, 0.0], "b": list("uuu")})
    assert clone.filter_count("a > 1", VALIDATION) == 1
    assert clone.get_eval(VALIDATION, "a > 1").tolist() == [True, False, False]
    assert dataset.filter_count("a > 1", VALIDATION) == 2
    assert dataset.get_eval(VALIDATION, "a > 1").tolist() == [False, True, True]
    assert dataset._x_valid["a"].tolist() == [1.0, 2.0, 3.0]


def test_an_unpickled_dataset_answers_as_the_original(dataset):
    expected = _warm(dataset, TESTING, "b == 'u'")
    restored = pickle.loads(pickle.dumps(dataset))
    assert _warm(restored, TESTING, "b == 'u'") == expected
    assert restored.filter_count.cache_info().misses == 1 and restored.filter_count.__self__ is restored
    assert list(restored._eval_cache) == list(DatasetSegment)


def test_counts_stay_right_past_the_cache_bound(dataset):
    """The segment's cache keeps 32 masks; counts and rows of conditions built
    clause by clause stay right once their prefix has been pushed out."""
    prefix = "`b` == 'u'"
    first = dataset.filter_count(f"{prefix} and `a` > 0.5", TRAINING)
    for k in range(40):
        assert dataset.filter_count(f"`a` > {k / 10}", TRAINING) == int((dataset._x_train["a"] > k / 10).sum())
    assert prefix not in dataset._eval_cache[TRAINING]
    assert dataset.filter_count(f"{prefix} and `a` > 1.5", TRAINING) == 1 and first == 2
    assert dataset.get_segment_data("a", TRAINING, f"{prefix} and `a` <= 1.5").tolist() == [1.0]


def test_counts_are_numpy_integers_and_the_blank_condition_counts_the_rows(dataset):
    count = dataset.filter_count("a > 1", ALL)
    assert type(count) is np.int64 and count == 8
    assert dataset.filter_count("", TESTING) == 3 and type(dataset.filter_count("", TESTING)) is int


def test_the_memo_keys_on_values_and_refuses_unhashable_arguments(dataset):
    text = "a > " + "1"
    assert dataset.filter_count("a > 1", VALIDATION) == dataset.filter_count(text, VALIDATION)
    assert dataset.filter_count.cache_info().hits == 1
    with pytest.raises(TypeError, match="unhashable"):
        dataset.filter_count(["a > 1"], VALIDATION)
    with pytest.raises(AttributeError, match="no setter"):
        dataset.filter_count = None
    assert dataset.filter_count.cache_parameters() == {"maxsize": 128, "typed": False}


def test_an_overridden_get_eval_is_called(pandas_dataset, dataset):
    calls = []

    class Counting(pandas_dataset):
        def get_eval(self, segment, condition):
            calls.append(condition)
            return super().get_eval(segment, condition).map(lambda holds: not holds)

    counting = Counting(x_train=dataset._x_train, y_train=dataset._y_train, feature_names=["a", "b"],
                        categorical_features=["b"], continuous_features=["a"], target_name="y")
    assert counting.filter_count("a > 1", TRAINING) == 1
    assert counting.get_segment_data("a", TRAINING, "a > 2").tolist() == [1.0, 2.0]
    assert calls == ["a > 1", "a > 2"]


@pytest.fixture
def bias_dataset():
    from zorq_quorvel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0, 1, 0, 1]})
    return BiasPandasDataset(
        x_train=x, y_train=pd.Series([0, 1, 0, 1]), protected_train=pd.Series([1, 0, 0, 1]),
        prediction_train=pd.Series([1, 1, 0, 0]),
        x_valid=x.iloc[:2], y_valid=pd.Series([1, 1]), protected_valid=pd.Series([0, 1]), prediction_valid=pd.Series([0, 1]),
        x_test=x.iloc[2:], y_test=pd.Series([0, 0]), protected_test=pd.Series([1, 1]), prediction_test=pd.Series([1, 0]),
        col={"features_col": ["a", "b"], "cat_col": ["b"], "cont_col": ["a"]}, target_name="y", protected_name="race",
        prediction_name="p",
    )


def test_a_bias_dataset_keeps_its_memo_and_predictions_in_its_state(bias_dataset):
    d = bias_dataset
    assert d.get_segment_data("race", TRAINING, "a > 1").tolist() == [0, 0, 1]
    assert d.get_segment_data("a", TRAINING, "a > 1").tolist() == [2.0, 3.0, 4.0]
    # both calls are memoised by the bias dataset's memo (the second passed on to the pandas dataset's)
    assert d.get_segment_data.cache_info().currsize == 2
    new = pd.Series([0, 0, 1, 1], name="p")
    d._prediction_train = new
    assert d.prediction_training is new and d._prediction_train is new
    assert d.get_segment_data.cache_info().currsize == 0
    d.get_segment_data("race", TRAINING, "a > 1")
    d._x_train = pd.DataFrame({"a": [0.0, 0.0, 5.0, 5.0], "b": [0, 1, 0, 1]})
    assert d.get_segment_data.cache_info().currsize == 0
    assert d.get_segment_data("race", TRAINING, "a > 1").tolist() == [0, 1]
    # a copy replaces its own predictions; an unpickled dataset answers as the original
    clone = copy.copy(d)
    clone._prediction_valid = pd.Series([9, 9], name="p")
    assert d.prediction_validation.tolist() == [0, 1] and clone.prediction_validation.tolist() == [9, 9]
    restored = pickle.loads(pickle.dumps(d))
    assert restored.prediction_training.tolist() == [0, 0, 1, 1]
    assert restored.get_segment_data("race", TRAINING, "a > 1").tolist() == [0, 1]


@pytest.mark.parametrize("saved, named", [
    ((12345, True), "its first item is int"),
    (("fields", True), "its first item is str"),
    ((tuple(range(40)), True), "its first item of 40 fields is tuple"),
    (((None,), 1), "its second item is int"),
    (((None,), None), "its second item is NoneType"),
    ((), "the state of 0 items is tuple"),
    (((None,), True, 3), "the state of 3 items is tuple"),
    ([(None,), True], "the state is list"),
    (None, "the state is NoneType"),
])
def test_a_state_of_another_shape_is_refused(saved, named):
    """The state comes from the caller: a pair of another shape is a
    TypeError, never read as the pair __getstate__ gives."""
    from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import _DatasetState

    state = _DatasetState.__new__(_DatasetState)
    with pytest.raises(TypeError, match=named):
        state.__setstate__(saved)


def test_a_state_restores_from_its_own_pair(dataset):
    from zorq_quorvel.core.datasets.pandas.base_pandas_dataset import _DatasetState

    state = _DatasetState.__new__(_DatasetState)
    state.__setstate__(((None, "frame"), False))
    assert state.__getstate__()[0][:3] == (None, "frame", None) and state.__getstate__()[1] is False
