import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.engine.anomaly_detection.detectors.feature_anomaly_detector import (
    IsolationForestFeatureDetector, MahalanobisFeatureDetector)


@pytest.fixture
def gaussian():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame(rng.normal(size=(1000, 2)), columns=["x", "y"], index=range(5000, 6000))
    return frame.assign(t="text", flag=True)


def test_forest_detector_flags_a_tenth(gaussian):
    result = IsolationForestFeatureDetector().run_test(gaussian)
    assert list(result) == ["x", "y"]
    x, y = result["x"], result["y"]
    assert list(x) == ["outlier_count", "outlier_indices", "outlier_values"]
    assert x["outlier_count"] == y["outlier_count"] == 100
    assert x["outlier_indices"] is y["outlier_indices"] and all(label >= 5000 for label in x["outlier_indices"])
    assert x["outlier_values"] == gaussian.loc[x["outlier_indices"], "x"].tolist()
    params = {}
    detector = IsolationForestFeatureDetector(isolation_forest_params=params)
    assert detector.isolation_forest_params is params
    assert IsolationForestFeatureDetector().isolation_forest_params == {"contamination": 0.1}


def test_detectors_on_frames_without_numbers():
    for detector in (IsolationForestFeatureDetector(), MahalanobisFeatureDetector()):
        assert detector.run_test(pd.DataFrame({"t": ["a", "b"], "b": [True, False]})) == {}
        assert detector.run_test(pd.DataFrame({"x": pd.Series([], dtype=float)})) == {}


def test_mahalanobis_level_is_a_significance_level(gaussian):
    result = MahalanobisFeatureDetector().run_test(gaussian)
    # two columns: cut-off sqrt(chi2.ppf(0.95, 2)) ~ 2.45, about 5 % of normal rows
    assert 20 < result["x"]["outlier_count"] < 90
    positions = result["x"]["outlier_indices"]
    assert all(0 <= position < 1000 for position in positions)
    assert result["y"]["outlier_values"] == gaussian["y"].iloc[positions].tolist()


def test_mahalanobis_distance_threshold(gaussian):
    detector = MahalanobisFeatureDetector(threshold=3.0)
    numeric = detector._validate_numeric_features(gaussian)
    assert list(numeric) == ["x", "y"]
    inverse = np.linalg.inv(np.cov(numeric, rowvar=False))
    distances = detector._compute_mahalanobis_distance(numeric, numeric.mean(axis=0), inverse)
    assert len(distances) == 1000 and distances.min() >= 0
    expected = np.where(distances > 3.0)[0].tolist()
    assert detector.run_test(gaussian)["x"]["outlier_indices"] == expected


def test_mahalanobis_single_column_and_singular_covariance():
    single = pd.DataFrame({"x": [0.0, 1.0, -1.0, 0.5, 10.0]})
    result = MahalanobisFeatureDetector(threshold=1.5).run_test(single)
    assert result["x"]["outlier_values"] == [10.0]
    with pytest.raises(ValueError, match="singular"):
        MahalanobisFeatureDetector().run_test(pd.DataFrame({"x": [1.0, 2.0, 3.0], "k": [1.0, 1.0, 1.0]}))
