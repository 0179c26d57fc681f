import math

import numpy as np
import pandas as pd
import pytest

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
