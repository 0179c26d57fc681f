import itertools
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from zorq_quorvel.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest, IsolationForestTest, MahalanobisTest)


@pytest.fixture
def gaussian():
    rng = np.random.default_rng(7)
    return pd.DataFrame(rng.normal(size=(100, 3)), columns=["x", "y", "z"], index=range(100, 200))


def test_correlation_pairs_in_order():
    frame = pd.DataFrame({"a": [1, 2, 3, 4, 5], "t": list("vwxyz"), "b": [2, 4, 6, 8, 11], "c": [5, 3, 4, 1, 2],
                          "flag": [True, False, True, False, True]})
    result = CorrelationTest().run_test(frame)
    assert (result["test"], result["method"]) == ("Correlation", "spearman")
    pairs = [entry["columns"] for entry in result["correlations"]]
    assert pairs == [("a", "b"), ("a", "c"), ("a", "flag"), ("b", "c"), ("b", "flag"), ("c", "flag")]
    first = result["correlations"][0]
    assert list(first) == ["columns", "correlation_value", "warning"]
    assert first["correlation_value"] == pytest.approx(1.0) and first["warning"] == True  # noqa: E712
    assert isinstance(first["warning"], np.bool_)
    pearson = CorrelationTest(corr_threshold=0.99, method="pearson").run_test(frame)["correlations"][0]
    assert pearson["correlation_value"] == pytest.approx(np.corrcoef([1, 2, 3, 4, 5], [2, 4, 6, 8, 11])[0, 1])


def test_correlation_flags_strictly_and_lists_nan_pairs():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [4.0, 3.0, 2.0, 1.0], "k": [1.0, 1.0, 1.0, 1.0]})
    entries = CorrelationTest(corr_threshold=1.0, method="pearson").run_test(frame)["correlations"]
    assert entries[0]["correlation_value"] == pytest.approx(-1.0) and entries[0]["warning"] == False  # noqa: E712
    assert math.isnan(entries[1]["correlation_value"]) and entries[1]["warning"] == False  # noqa: E712
    assert CorrelationTest().run_test(pd.DataFrame({"a": [1, 2]}))["correlations"] == []


def mixed_columns(rows):
    """Columns of every kind the test meets: plain floats, scales far from 1, a
    large offset, exact and inexact integers, float32, bool, nullable
    integers, missing values, infinities, constant and nearly constant."""
    rng = np.random.default_rng(11)
    frame = pd.DataFrame(rng.normal(size=(rows, 3)), columns=["a", "b", "c"])
    frame["line"] = frame["a"] * 3 + 1
    frame["huge"] = rng.normal(size=rows) * 1e150
    frame["shifted"] = rng.normal(size=rows) + 1e6
    frame["small_ints"] = rng.integers(-5, 5, rows)
    frame["wide_ints"] = rng.integers(-2**62, 2**62, rows)
    frame["single"] = rng.normal(size=rows).astype("float32")
    frame["flag"] = rng.integers(0, 2, rows).astype(bool)
    frame["nullable"] = pd.array(rng.integers(0, 9, rows), dtype="Int64")
    frame["missing"] = np.where(np.arange(rows) % 7 == 3, np.nan, rng.normal(size=rows))
    frame["infinite"] = np.where(np.arange(rows) % 5 == 1, np.inf, rng.normal(size=rows))
    frame["constant"] = 2.0
    frame["nearly_constant"] = 1e9 + rng.normal(size=rows) * 1e-8
    return frame


def scipy_entries(frame, method):
    coefficient_of = stats.pearsonr if method == "pearson" else stats.spearmanr
    return [coefficient_of(frame[first], frame[second])[0] for first, second in itertools.combinations(frame.columns, 2)]


def recorded(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome = call()
    return outcome, [(type(w.message), str(w.message)) for w in caught]


@pytest.mark.parametrize("method", ["pearson", "spearman"])
@pytest.mark.parametrize("rows", [3, 300, 20_000])
def test_correlation_equals_scipy_pair_by_pair(method, rows):
    frame = mixed_columns(rows)
    result, ours_warned = recorded(lambda: CorrelationTest(corr_threshold=0.5, method=method).run_test(frame))
    expected, scipy_warned = recorded(lambda: scipy_entries(frame, method))
    assert ours_warned == scipy_warned
    entries = result["correlations"]
    assert [entry["columns"] for entry in entries] == list(itertools.combinations(frame.columns, 2))
    for entry, value in zip(entries, expected):
        ours = entry["correlation_value"]
        assert type(ours) is type(value), entry["columns"]
        if math.isnan(value):
            assert math.isnan(ours), entry["columns"]
        else:
            assert ours == pytest.approx(value, rel=1e-12, abs=0), entry["columns"]
        assert entry["warning"] == (abs(value) > 0.5) and type(entry["warning"]) is type(abs(value) > 0.5)


def test_correlation_of_two_rows_keeps_scipy_rounding():
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 1.0]})
    assert CorrelationTest(method="pearson").run_test(frame)["correlations"][0]["correlation_value"] == -1.0


@pytest.mark.parametrize("method", ["kendall", "Pearson"])
def test_correlation_method_checked_at_run_time(method):
    test = CorrelationTest(method=method)
    with pytest.raises(ValueError, match=r"^Invalid method\. Choose either 'pearson' or 'spearman'\.$"):
        test.run_test(pd.DataFrame({"a": [1, 2, 3]}))


def test_mahalanobis_reports_positions(gaussian):
    test = MahalanobisTest(gaussian, ["z", "x"])
    assert test.features == ["z", "x"]
    inner = test.run_test()["mahalanobis"]
    assert inner["outlier_count"] == len(inner["outlier_indices"]) == 3
    assert all(0 <= position < 100 for position in inner["outlier_indices"])
    assert inner["outlier_indices"] == sorted(inner["outlier_indices"])
    position = int(inner["outlier_indices"][0])
    assert inner["outlier_values"][0] == [gaussian.iloc[position]["z"], gaussian.iloc[position]["x"]]
    assert list(MahalanobisTest(gaussian).features) == ["x", "y", "z"]


def test_mahalanobis_errors_reach_the_caller(gaussian):
    with pytest.raises(ValueError):
        MahalanobisTest(gaussian.assign(t="text")).run_test()
    with pytest.raises(KeyError):
        MahalanobisTest(gaussian, ["missing"]).run_test()
    with pytest.raises(ValueError):
        MahalanobisTest(gaussian, gaussian.columns)


def test_isolation_forest(gaussian):
    frame = gaussian.assign(t="text")
    frame.index = [f"r{i}" for i in range(100)]
    result = IsolationForestTest(contamination=0.05, n_estimators=50).run_test(frame)
    assert list(result) == ["test", "contamination", "n_estimators", "outliers", "outlier_count", "anomaly_scores"]
    assert result["test"] == "Isolation Forest" and result["n_estimators"] == 50
    assert result["outlier_count"] == len(result["outliers"]) == 5
    assert all(label.startswith("r") for label in result["outliers"])
    assert len(result["anomaly_scores"]) == 100
    assert IsolationForestTest().run_test(gaussian)["contamination"] == "auto"
    with pytest.raises(ValueError):
        IsolationForestTest(contamination=2.0).run_test(gaussian)
