import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.metrics.distribution_change import DISTRIBUTION_CHANGE_METRICS_REGISTRY, compare_skew
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans import DistributionChangeMetricScan, distribution_change_snapshot

from .conftest import simple_dataset, snapshot

REGISTERED = [f.__name__ for f in DISTRIBUTION_CHANGE_METRICS_REGISTRY]


def frame(rows, seed, scale=1.0):
    rng = np.random.RandomState(seed)
    return pd.DataFrame({"a": rng.gamma(2.0, size=rows) * scale, "b": rng.gamma(2.0, size=rows),
                         "y": rng.randint(0, 2, size=rows)})


def two(base, comparison):
    return snapshot(simple_dataset(base, categorical=()), comparison=simple_dataset(comparison, categorical=()))


def test_a_changed_spread_is_reported_and_the_same_data_is_not(bus):
    widened = frame(3000, 1)
    widened["a"] = widened["a"] * 4 + widened["a"] ** 2
    _, issues, aggregates = DistributionChangeMetricScan.scan(two(frame(3000, 0), widened), features=["a"],
                                                              metric_filter=REGISTERED)
    assert set(issues["name"]) >= {"compare_skew_above_threshold", "levenes_test_below_threshold"}
    assert set(issues["feature"]) == {"a"}
    assert bus.records[0].type is SnapshotScanType.DISTRIBUTION_CHANGE
    same = frame(3000, 0)
    clean = DistributionChangeMetricScan.execute(snapshot=two(same, same), features=None)
    assert clean.issues == [] and clean.metrics == {}
    # the shape comparisons run only when named
    assert [a.name for a in clean.aggregate_issues] == [
        "levenes_test_below_threshold", "levenes_test_above_threshold", "anderson_darling_below_threshold",
        "anderson_darling_above_threshold"]


def test_intervals_by_metric_and_the_caller_overrides():
    evaluate = DistributionChangeMetricScan.test_metrics
    metrics = list(DISTRIBUTION_CHANGE_METRICS_REGISTRY)
    record = lambda name, value: type("Record", (), {"name": name, "value": value})()
    values = {"a": {"compare_skew": record("compare_skew", 0.05), "levenes_test": record("levenes_test", 0.2)},
              "b": {"compare_skew": record("compare_skew", 0.0500001), "levenes_test": record("levenes_test", 0.0009)},
              "c": {"compare_skew": record("compare_skew", math.nan), "levenes_test": record("levenes_test", 0.5)}}
    result = evaluate(metrics_list=metrics, calulated_metrics=values, ignore_thresholds=(False, False))
    assert [(i.name, i.feature, i.threshold) for i in result.issues] == [
        ("compare_skew_above_threshold", "b", (0.0, 0.05)), ("levenes_test_below_threshold", "b", (0.001, 1.0))]
    assert result.issues[0].metric is compare_skew
    skew_above = next(a for a in result.aggregate_issues if a.name == "compare_skew_above_threshold")
    assert (skew_above.total_issues_tested, skew_above.issues_found) == (3, 1)
    lower_only = evaluate(metrics_list=metrics, calulated_metrics=values, threshold_lookup={"levenes_test": (0, 1)},
                          ignore_thresholds=(True, False))
    assert [i.name for i in lower_only.issues] == ["compare_skew_above_threshold"]


def test_datasets_required_and_features_required():
    base = simple_dataset(frame(100, 0), categorical=())
    with pytest.raises(ValueError, match="^Unable to scan for distribution change issues on this snapshot as it "
                                         "missing datasets to run on.$"):
        DistributionChangeMetricScan.execute(snapshot=snapshot(base), features=None)
    with pytest.raises(TypeError):
        DistributionChangeMetricScan.execute(snapshot=two(frame(100, 0), frame(100, 1)))


def test_descriptions_and_parameters():
    assert distribution_change_snapshot.__doc__.startswith("Distribution change")
    assert DistributionChangeMetricScan.get_scan_name() == "scan_distribution_change_metrics"
    assert DistributionChangeMetricScan.get_scan_type() is SnapshotScanType.DISTRIBUTION_CHANGE
    parameters = DistributionChangeMetricScan.get_scan_parameters()
    assert parameters == {
        "thresholds": {"compare_skew": (0.0, 0.05), "compare_kurtosis": (0.0, 0.05), "levenes_test": (0.001, 1.0),
                       "anderson_darling": (0.002, 1.0)},
        "ignore_lower_threshold": False, "ignore_upper_threshold": False,
        "metric_filter": ["levenes_test", "anderson_darling"],
        "features": None, "sample_rows": None}


def test_the_counted_road_gives_scipys_values_on_the_same_rows():
    # a sample as large as the data counts every row's distinct values, the
    # road a Spark snapshot takes: ties, gaps, infinities, whole numbers and
    # columns without spread give SciPy's values (NaN where SciPy has none)
    rng = np.random.RandomState(4)
    rows = 400
    base = pd.DataFrame({"gamma": rng.gamma(2.0, size=rows), "ties": rng.randint(0, 6, rows).astype(float),
                         "whole": rng.randint(-50, 50, rows), "flat": np.full(rows, 3.5),
                         "gaps": np.where(rng.rand(rows) < 0.1, np.nan, rng.normal(size=rows)),
                         "y": rng.randint(0, 2, rows)})
    comparison = base.copy()
    comparison["gamma"] = rng.gamma(2.0, size=rows) * 1.3
    comparison["ties"] = rng.randint(1, 8, rows).astype(float)
    comparison["whole"] = rng.randint(-40, 70, rows)
    comparison.loc[3, "gaps"] = np.inf
    comparison.loc[:rows // 2, "flat"] = 2.5
    features = ["gamma", "ties", "whole", "flat", "gaps"]
    every = {name: (2.0, 3.0) for name in REGISTERED}
    pair = two(base, comparison)
    values = lambda **extra: {(i.feature, i.name): i.metric_value for i in DistributionChangeMetricScan.execute(
        snapshot=pair, features=features, metric_filter=REGISTERED, thresholds=every, **extra).issues}
    reference, counted = values(), values(sample_rows=10 * rows)
    assert counted.keys() == reference.keys() and len(reference) == 4 * len(features) - 2  # flat base: no skew
    assert list(counted.values()) == pytest.approx(list(reference.values()), rel=1e-9)
