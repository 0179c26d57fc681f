"""Outlier scan: values beyond a z-score threshold, per continuous column."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans import OutlierScan, calculate_outliers_per_feature

from .scan_datasets import dataset, mixed_frame, snapshot


def reference_counts(frame, columns, threshold):
    counts = {}
    for name in columns:
        values = frame[name].astype(float)
        spread = values.std(ddof=0)
        counts[name] = 0 if not spread > 0 else int(((values - values.mean()) / spread).abs().gt(threshold).sum())
    return counts


def test_planted_outliers_are_counted_per_column():
    frame = mixed_frame(3000)
    frame.loc[[3, 70, 400], "b"] = [25.0, -30.0, 40.0]
    frame["steady"] = 1.5
    frame.loc[[5, 6], "steady"] = np.nan
    data = dataset(frame)
    counts = calculate_outliers_per_feature(data, 3.0)
    assert counts == reference_counts(data.all_features, ["a", "b", "steady"], 3.0)
    result = OutlierScan.execute(snapshot=snapshot(data), threshold=6.0)
    assert [(i.name, i.feature, i.measure_value, i.threshold) for i in result.issues] == [
        ("zscore_above_threshold", "b", 3, (0, 6.0))]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 1)


def test_exactly_the_threshold_is_not_an_outlier_and_clean_data_is_quiet():
    # values -1 and 1 in equal numbers: mean 0, spread 1; 3.0 sits exactly on it
    frame = pd.DataFrame({"a": [-1.0, 1.0] * 50, "colour": ["r"] * 100, "y": [0, 1] * 50})
    assert calculate_outliers_per_feature(dataset(frame), 1.0) == {"a": 0}
    assert calculate_outliers_per_feature(dataset(frame), 0.999) == {"a": 100}
    assert OutlierScan.execute(snapshot=snapshot(dataset(mixed_frame(3000))), threshold=5.0).issues == []


def test_feature_selection_and_a_continuous_target():
    frame = mixed_frame(500)
    frame["y"] = frame["a"] * 2
    frame.loc[0, "y"] = 100.0
    data = dataset(frame, continuous_target=True)
    assert calculate_outliers_per_feature(data, 3.0, features=["y", "colour", "nothing"]) == {"y": 1}
    assert calculate_outliers_per_feature(data, 3.0, features=[]) == {}
    assert list(calculate_outliers_per_feature(data, 3.0)) == ["a", "b", "y"]


def test_hook_results_and_identity(handler_registries):
    data = dataset(mixed_frame(100))
    _, generic = handler_registries
    seen = []

    def counting(dataset, threshold, features=None):
        seen.append((threshold, features))
        return {"z": 2}
    generic["get_outliers_by_zscore"][type(data)] = counting
    assert calculate_outliers_per_feature(data, 2.5) == {"z": 2}
    assert seen == [(2.5, ["a", "b"])]
    generic["get_outliers_by_zscore"][type(data)] = lambda dataset, threshold, features=None: [1]
    with pytest.raises(ValueError, match="^Outlier calculation must return a dictionary. Handler <lambda> returned"):
        calculate_outliers_per_feature(data, 2.5)
    assert OutlierScan.get_scan_type() is SnapshotScanType.OUTLIER
    assert OutlierScan.get_scan_parameters() == {"threshold": 3.0, "features": None}
