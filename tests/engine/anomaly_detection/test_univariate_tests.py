import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.detectors import univariate_tests as ut
from zorq_quorvel.engine.anomaly_detection.core.base_test import BaseTest


@pytest.fixture
def spiky():
    return pd.DataFrame({"a": [1, 2, 3, 4, 100], "s": list("abcde")})


def test_outlier_tests_worked_example(spiky):
    z = ut.ZScoreTest().run_test(spiky)["a"]
    assert list(z) == ["test", "mean", "std", "threshold", "lower_bound", "upper_bound", "outlier_indices",
                       "outlier_values", "outlier_count", "z_scores", "p_values"]
    assert z["test"] == "Z-Score" and z["mean"] == 22.0 and isinstance(z["std"], np.float64)
    assert z["std"] == pytest.approx(43.6177, abs=1e-4)
    assert z["z_scores"][4] == pytest.approx(1.7883, abs=1e-4) and z["p_values"][4] == pytest.approx(0.0737, abs=1e-4)
    assert z["lower_bound"] == pytest.approx(-108.853, abs=1e-3) and z["outlier_count"] == 0

    iqr = ut.IQRTest().run_test(spiky)["a"]
    assert list(iqr) == ["test", "q1", "q3", "iqr", "lower_bound", "upper_bound", "outlier_indices",
                         "outlier_values", "outlier_count"]
    assert (iqr["q1"], iqr["q3"], iqr["iqr"], iqr["lower_bound"], iqr["upper_bound"]) == (2, 4, 2, -1, 7)
    assert (iqr["outlier_indices"], iqr["outlier_values"], iqr["outlier_count"]) == ([4], [100], 1)

    mad = ut.MADTest().run_test(spiky)["a"]
    assert list(mad) == ["test", "median", "mad", "lower_bound", "upper_bound", "outlier_indices",
                         "outlier_values", "outlier_count"]
    assert (mad["median"], mad["mad"], mad["lower_bound"], mad["upper_bound"]) == (3, 1, 0, 6)
    assert mad["outlier_indices"] == [4] and mad["test"] == "MAD Test"
    narrow = ut.MADTest(threshold=2.0).run_test(spiky)["a"]
    assert (narrow["lower_bound"], narrow["upper_bound"], narrow["outlier_values"]) == (1, 5, [100])


def test_mad_skips_missing_values_in_the_deviation():
    frame = pd.DataFrame({"a": [1, 2, 3, 4, 100, np.nan]})
    mad = ut.MADTest().run_test(frame)["a"]
    assert (mad["mad"], mad["lower_bound"], mad["upper_bound"], mad["outlier_values"]) == (1, 0, 6, [100.0])
    median_mad = ut.MedianMADTest().run_test(frame)["a"]
    assert not math.isnan(median_mad["mad"]) and median_mad["pattern_detected"] is True


def test_outlier_edge_cases():
    constant = pd.DataFrame({"c": [5, 5, 5]})
    z = ut.ZScoreTest().run_test(constant)["c"]
    assert all(math.isnan(v) for v in z["z_scores"] + z["p_values"]) and z["outlier_count"] == 0
    assert z["lower_bound"] == z["upper_bound"] == 5
    assert ut.MADTest().run_test(pd.DataFrame({"x": [1, 1, 1, 2]}))["x"]["outlier_values"] == [2]
    empty = ut.IQRTest().run_test(pd.DataFrame({"x": pd.Series([], dtype=float)}))["x"]
    assert math.isnan(empty["q1"]) and empty["outlier_indices"] == [] and empty["outlier_count"] == 0
    assert ut.ZScoreTest().run_test(pd.DataFrame({"t": ["a"]})) == {}
    labelled = pd.DataFrame({"a": [1, 2, 3, 4, 100]}, index=list("vwxyz"))
    assert ut.IQRTest().run_test(labelled)["a"]["outlier_indices"] == ["z"]
    # a z-score equal to the threshold is not an outlier
    z = ut.ZScoreTest(threshold=1.0).run_test(pd.DataFrame({"a": [-1.0, 1.0]}))["a"]
    assert z["z_scores"] == pytest.approx([-0.7071067811865475, 0.7071067811865475]) and z["outlier_count"] == 0


def test_threshold_is_read_at_run_time(spiky):
    test = ut.ZScoreTest(threshold="x")
    with pytest.raises(TypeError):
        test.run_test(spiky)
    assert ut.ZScoreTest(threshold="x").run_test(pd.DataFrame({"s": ["a"]})) == {}


def test_regularity_tests():
    frame = pd.DataFrame({"n": [1.0, 2.0, 3.0, np.nan], "flag": [True, True, False, True], "s": ["a", None, "b", "c"]})
    median_mad = ut.MedianMADTest().run_test(frame)
    assert list(median_mad) == ["n", "flag"]
    assert list(median_mad["n"]) == ["test", "test_type", "median", "mad", "pattern_detected", "lower_bound",
                                     "upper_bound", "occurence"]
    positive = ut.PositiveValueTest().run_test(frame)
    assert positive["n"]["percentage_positive"] == 0.75 and positive["n"]["pattern_detected"] == False  # noqa: E712
    assert positive["n"]["lower_bound"] is None and positive["flag"]["occurence"] == 0.75
    missing = ut.MissingValuesTest().run_test(frame)
    assert list(missing) == ["n", "flag", "s"]
    assert (missing["s"]["missing_count"], missing["s"]["total_count"], missing["s"]["occurence"]) == (1, 4, 0.0)
    assert missing["flag"]["no_missing_values"] == True and missing["flag"]["occurence"] == 1.0  # noqa: E712
    assert isinstance(missing["flag"]["no_missing_values"], np.bool_)


@pytest.mark.parametrize("positives, detected", [(95, True), (94, False)])
def test_positive_share_against_threshold(positives, detected):
    values = [1.0] * positives + [np.nan] * (100 - positives)
    result = ut.PositiveValueTest().run_test(pd.DataFrame({"x": values}))["x"]
    assert bool(result["pattern_detected"]) is detected
    assert result["lower_bound"] == (0 if detected else None)


@pytest.mark.parametrize("threshold", [-0.01, 1.01, float("nan")])
def test_positive_threshold_is_checked(threshold):
    with pytest.raises(ValueError, match="^pattern_threshold must be between 0 and 1$"):
        ut.PositiveValueTest(pattern_threshold=threshold)
    assert ut.PositiveValueTest(pattern_threshold=1).pattern_threshold == 1


def test_regularity_tests_on_rows_free_frame():
    frame = pd.DataFrame({"x": pd.Series([], dtype=float)})
    assert ut.MissingValuesTest().run_test(frame)["x"]["no_missing_values"] == True  # noqa: E712
    assert math.isnan(ut.PositiveValueTest().run_test(frame)["x"]["percentage_positive"])


def test_date_range_bounds_and_outliers():
    stamps = pd.to_datetime(["2000-01-01", "2000-01-01", "2000-01-01", "2029-12-24", "2029-12-25", "1900-01-01", None])
    frame = pd.DataFrame({"d": stamps, "t": ["2000-01-01"] * 7}, index=[10, 11, 12, 13, 14, 15, 16])
    result = ut.DateRangeTest().run_test(frame)
    assert list(result) == ["d"]
    entry = result["d"]
    assert list(entry) == ["test", "median_date", "lower_bound", "upper_bound", "outlier_indices", "outlier_values",
                           "outlier_count"]
    assert str(entry["lower_bound"]) == "1970-01-08 00:00:00" and str(entry["upper_bound"]) == "2029-12-24 00:00:00"
    assert entry["outlier_indices"] == [14, 15] and entry["outlier_count"] == 2
    assert entry["outlier_values"] == [pd.Timestamp("2029-12-25"), pd.Timestamp("1900-01-01")]
    empty = ut.DateRangeTest().run_test(pd.DataFrame({"d": pd.to_datetime([None, None])}))["d"]
    assert pd.isna(empty["median_date"]) and empty["outlier_count"] == 0
    assert ut.DateRangeTest().date_range_threshold_days == 30 * 365


def test_dominant_type():
    frame = pd.DataFrame({"m": [1] * 8 + ["a", "b"], "l": [1] * 7 + ["a", "b", "c"], "n": [1, 2, 3, 4] + [None] * 6})
    result = ut.DominantTypeTest().run_test(frame)
    m = result["m"]
    assert list(m) == ["test", "test_type", "dominant_type", "dominant_type_count", "dominant_type_percentage",
                       "total_values", "pattern_detected", "occurence"]
    assert (m["dominant_type"], m["dominant_type_count"], m["total_values"], m["dominant_type_percentage"]) == (
        "int", 8, 10, 80.0)
    assert isinstance(m["dominant_type_count"], np.integer) and m["pattern_detected"] == True  # noqa: E712
    assert result["l"]["occurence"] == 70.0 and result["l"]["pattern_detected"] == False  # noqa: E712
    assert result["n"]["dominant_type_percentage"] == 100.0 and result["n"]["total_values"] == 4


def test_dominant_type_of_a_column_without_values():
    entry = ut.DominantTypeTest().run_test(pd.DataFrame({"e": [None, None]}))["e"]
    assert (entry["dominant_type"], entry["dominant_type_count"], entry["total_values"]) == ("NoneType", 0, 0)
    assert entry["dominant_type_percentage"] == 0.0 and entry["pattern_detected"] == False  # noqa: E712


def test_type_check():
    frame = pd.DataFrame({
        "mixed": pd.Series([1, "a", "b", "c"], dtype=object),
        "text": ["a", None, "b", "c"],
        "cat": pd.Categorical(["x", "y", "x", "y"]),
        "empty": pd.Series([None] * 4, dtype=object),
        "num": [1, 2, 3, 4],
    })
    result = ut.TypeCheckTest().run_test(frame)
    assert list(result) == ["mixed", "text", "cat", "empty"]
    assert result["mixed"] == {"primary_type": "str", "is_mixed_type": True, "unique_types": ["int", "str"],
                               "mixed_percentage": 0.75, "inferred_type": "mixed-integer"}
    assert result["text"]["is_mixed_type"] is False and result["text"]["mixed_percentage"] == 0.0
    assert result["empty"]["primary_type"] == "NoneType" and result["empty"]["unique_types"] == ["NoneType"]
    assert result["empty"]["mixed_percentage"] == 0 and result["empty"]["inferred_type"] == "empty"


class FloatLike(float):
    pass


def _pandas_dominant(column):
    values = column.dropna()
    counts = values.apply(type).value_counts()
    return counts.idxmax().__name__, counts.max()


def _pandas_type_check(column):
    values = column.dropna()
    classes = values.apply(type)
    return (values.map(type).mode()[0].__name__, [c.__name__ for c in classes.unique()],
            (classes != type(values.iloc[0])).sum() / len(values))


@pytest.mark.parametrize("seed", range(8))
def test_native_class_scan_equals_pandas(seed):
    rng = np.random.default_rng(seed)
    pool = [1, 2.5, "a", True, None, np.nan, pd.Timestamp("2020-01-01"), (1,), b"x", 3, pd.NaT, pd.NA,
            np.float32("nan"), np.float32(1.5), Decimal("nan"), Decimal("1"), np.datetime64("NaT"), complex("nan+1j"),
            FloatLike("nan"), FloatLike(2.0)]
    weights = rng.dirichlet(np.ones(len(pool)))
    picks = rng.choice(len(pool), size=500, p=weights)
    column = pd.Series([pool[i] for i in picks], dtype=object)
    frame = pd.DataFrame({"c": column})
    dominant = ut.DominantTypeTest().run_test(frame)["c"]
    assert dominant["total_values"] == column.notna().sum()
    assert (dominant["dominant_type"], dominant["dominant_type_count"]) == _pandas_dominant(column)
    checked = ut.TypeCheckTest().run_test(frame)["c"]
    primary, unique, share = _pandas_type_check(column)
    assert (checked["primary_type"], checked["unique_types"]) == (primary, unique)
    assert checked["mixed_percentage"] == share


def test_tied_classes_follow_pandas():
    column = pd.Series(["a", 1, "b", 2], dtype=object)
    dominant = ut.DominantTypeTest().run_test(pd.DataFrame({"c": column}))["c"]
    assert dominant["dominant_type"] == _pandas_dominant(column)[0]
    with pytest.warns(UserWarning):
        checked = ut.TypeCheckTest().run_test(pd.DataFrame({"c": column}))["c"]
    with pytest.warns(UserWarning):
        assert checked["primary_type"] == _pandas_type_check(column)[0]


def test_subclass_chooses_the_columns(spiky):
    class OnlyA(ut.IQRTest):
        def get_relevant_columns(self, data):
            return ["a"]

    assert list(OnlyA().run_test(spiky.assign(b=[1, 2, 3, 4, 5]))) == ["a"]


def test_test_kinds_and_names():
    assert ut.ZScoreTest().test_type == "anomaly" and ut.MedianMADTest().test_type == "regularity"
    assert ut.TypeCheckTest()._test_name == "Type Check Mixed" and ut.DominantTypeTest().test_type == "regularity"
    assert all(issubclass(getattr(ut, name), BaseTest) for name in [
        "DateRangeTest", "DominantTypeTest", "TypeCheckTest", "MedianMADTest", "ZScoreTest", "PositiveValueTest",
        "IQRTest", "MADTest", "MissingValuesTest"])


def test_repeated_labels():
    frame = pd.DataFrame({"a": [1, 2, 3, 4, 100, 5]}, index=[0, 1, 2, 3, 4, 4])
    iqr = ut.IQRTest().run_test(frame)["a"]
    assert iqr["outlier_indices"] == [4] and iqr["outlier_values"] == [100, 5] and iqr["outlier_count"] == 1
    twice = pd.DataFrame([[1, 10], [2, 20], [3, 30]], columns=["a", "a"])
    assert ut.MedianMADTest().run_test(twice)["a"]["median"] == 20
    assert list(ut.MissingValuesTest().run_test(twice)) == ["a"]
