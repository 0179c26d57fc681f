"""Feature and target drift scans, and the threshold intervals and issue
aggregates that every drift scan shares."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.measures import DRIFT_MEASURES, DriftMeasure
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans import drift_metrics_scan as module
from zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan import (
    DriftMetricScan, TargetDriftMetricScan, calculate_threshold_from_value, create_issue_aggregate_dict)

from .scan_datasets import dataset, mixed_frame, snapshot

GIVEN = {"psi": (0.5, 1.0), "jensen_shannon": (0.5, 1.0), "kolmogorov_smirnov": (0.5, 1.0)}


def drifted_snapshot(shift=2.0, rows=2000, **kwargs):
    return snapshot(dataset(mixed_frame(rows, seed=0)), dataset(mixed_frame(rows, seed=1, shift=shift)), **kwargs)


# ------------------------------------------------------------ intervals and aggregates

def test_aggregate_keys_follow_the_measures_and_sides():
    aggregates = create_issue_aggregate_dict(list(DRIFT_MEASURES), GIVEN, (False, False))
    assert list(aggregates) == [f"feature_drift_({name})_{side}_threshold"
                                for name in ("psi", "jensen_shannon", "kolmogorov_smirnov")
                                for side in ("below", "above")]
    first = aggregates["feature_drift_(psi)_below_threshold"]
    assert (first.name, first.threshold, first.measure, first.total_issues_tested) == (
        "feature_drift_below_threshold", (0.5, 1.0), DRIFT_MEASURES[0], 0)
    assert create_issue_aggregate_dict(list(DRIFT_MEASURES), GIVEN, (True, True), prefix="target_drift") == {}
    assert list(create_issue_aggregate_dict(DRIFT_MEASURES[:1], GIVEN, (True, False), "concept_drift")) == [
        "concept_drift_(psi)_above_threshold"]


@pytest.mark.parametrize("value, ignore, expected", [
    (0.5, (False, False), (0.5, 1.0)),
    (1.0, (False, False), (0.5, 1.0)),
    (0.1, (True, False), (0.1, 1.0)),
    (3.0, (False, True), (0.5, 3.0)),
    (3.0, (True, True), (0.5, 3.0)),
    (0.1, (True, True), (0.1, 1.0)),
])
def test_ignored_sides_widen_to_take_the_value_in(value, ignore, expected):
    lower, upper, interval = calculate_threshold_from_value(value, "psi", {"psi": (0.5, 1.0)}, ignore)
    assert (lower, upper) == expected and interval == (0.5, 1.0)


def test_each_measure_defaults_to_its_own_drift_side():
    # the p-value is drift below its interval, the distances above theirs,
    # whatever the ignore flags say for measures without a given interval
    assert calculate_threshold_from_value(0.01, "kolmogorov_smirnov", None, (True, False)) == (0.05, 1.0, (0.05, 1.0))
    assert calculate_threshold_from_value(1.5, "kolmogorov_smirnov", None, (False, False)) == (0.05, 1.5, (0.05, 1.0))
    assert calculate_threshold_from_value(-0.01, "psi", None, (False, False)) == (-0.01, 0.2, (0.0, 0.2))
    assert calculate_threshold_from_value(0.7, "custom", None, (False, False)) == (0.5, 1.0, (0.5, 1.0))
    keys = create_issue_aggregate_dict(list(DRIFT_MEASURES), None, (True, False))
    assert list(keys) == ["feature_drift_(psi)_above_threshold", "feature_drift_(jensen_shannon)_above_threshold",
                          "feature_drift_(kolmogorov_smirnov)_below_threshold"]


def test_wrong_interval_or_flags_are_refused():
    with pytest.raises(ValueError):
        calculate_threshold_from_value(0.3, "psi", {"psi": (0.1, 0.2, 0.3)})
    with pytest.raises(ValueError):
        create_issue_aggregate_dict(list(DRIFT_MEASURES), None, (True,))


# ------------------------------------------------------------ the test step

def measured(values):
    return {feature: {name: DriftMeasure(name, value) for name, value in per_feature.items()}
            for feature, per_feature in values.items()}


def test_values_outside_their_interval_become_issues_on_their_side():
    result = DriftMetricScan.test_metrics(DRIFT_MEASURES[:1], measured({"a": {"psi": 0.1}, "b": {"psi": 1.2},
                                                                         "c": {"psi": 0.7}}),
                                          {"psi": (0.2, 0.4)}, (False, False))
    assert [(i.name, i.feature, i.measure_value, i.threshold) for i in result.issues] == [
        ("feature_drift_below_threshold", "a", 0.1, (0.2, 0.4)),
        ("feature_drift_above_threshold", "b", 1.2, (0.2, 0.4)),
        ("feature_drift_above_threshold", "c", 0.7, (0.2, 0.4))]
    below, above = result.aggregate_issues
    assert (below.total_issues_tested, below.issues_found, above.total_issues_tested, above.issues_found) == (3, 1, 3, 2)
    assert above.features == {"b", "c"} and above.segments == {"all"}
    assert result.issues[0].measure is DRIFT_MEASURES[0]
    (segment,) = result.segments
    assert (segment.name, segment.tags, segment.business_rule) == ("all", {"psi"}, "all")
    assert result.metrics == {}


@pytest.mark.parametrize("value", [float("nan"), None])
def test_a_value_without_number_is_tested_without_issue_and_logged(value, caplog):
    with caplog.at_level(logging.WARNING, logger="scan_drift_metrics"):
        result = DriftMetricScan.test_metrics(DRIFT_MEASURES[:1], measured({"a": {"psi": value}}),
                                              {"psi": (0.2, 0.4)}, (False, True))
    assert result.issues == []
    assert [(a.total_issues_tested, a.issues_found) for a in result.aggregate_issues] == [(1, 0)]
    assert "psi of a has no numeric value" in caplog.text


# ------------------------------------------------------------ feature drift

def test_feature_drift_finds_the_drifting_feature_with_every_measure():
    result = DriftMetricScan.execute(snapshot=drifted_snapshot())
    assert sorted((i.feature, i.measure.__name__, i.name) for i in result.issues) == [
        ("b", "jensen_shannon", "feature_drift_above_threshold"),
        ("b", "kolmogorov_smirnov", "feature_drift_below_threshold"),
        ("b", "psi", "feature_drift_above_threshold")]
    assert [a.total_issues_tested for a in result.aggregate_issues] == [3, 3, 3]


def test_feature_drift_stays_quiet_on_samples_of_one_distribution():
    result = DriftMetricScan.execute(snapshot=drifted_snapshot(shift=0.0))
    assert result.issues == []
    assert sum(a.issues_found for a in result.aggregate_issues) == 0


def test_given_intervals_are_used_as_given():
    result = DriftMetricScan.execute(snapshot=drifted_snapshot(shift=0.0), drift_measures=["psi"],
                                     thresholds={"psi": (0.5, 1.0)}, ignore_lower_threshold=False)
    assert {(i.feature, i.name) for i in result.issues} == {(f, "feature_drift_below_threshold")
                                                            for f in ("a", "b", "colour")}


def test_feature_selection_and_issue_limit():
    snap = drifted_snapshot(significant_features=["b", "a"])
    result = DriftMetricScan.execute(snapshot=snap, thresholds={n: (0.0, 0.0) for n in GIVEN},
                                     ignore_lower_threshold=True, issue_storage_limit=2)
    assert [(i.feature, i.measure.__name__) for i in result.issues] == [("b", "psi"), ("b", "jensen_shannon")]
    assert sum(a.issues_found for a in result.aggregate_issues) == 5  # a's KS p-value is 0.0 ... or above
    with pytest.raises(ValueError, match='^"colour" not present in both snapshot datasets.$'):
        DriftMetricScan.execute(snapshot=snapshot(snap.dataset, dataset(mixed_frame().drop(columns="colour"),
                                                                        categorical=())),
                                features=["colour"])


@pytest.mark.parametrize("arguments, message", [
    ({"comparison": False}, "A drift scan requires a snapshot with a dataset and a matching comparison dataset."),
    ({"drift_measures": []}, "No appplicable drift measures available."),
    ({"drift_measures": ["psi", "nothing"]}, "drift_measures names a drift measure that does not exist: 'nothing'. "
                                             "The valid names are: 'psi', 'jensen_shannon', 'kolmogorov_smirnov'."),
    ({"features": []}, "Cannot run feature drift as the datasets  have no features in common present in  "
                       "specified feature list."),
])
def test_feature_drift_refusals(arguments, message):
    snap = drifted_snapshot()
    if arguments.pop("comparison", True) is False:
        snap.comparison_dataset = None
    with pytest.raises(ValueError) as raised:
        DriftMetricScan.execute(snapshot=snap, **arguments)
    assert str(raised.value) == message


def test_measures_receive_the_kind_the_breakpoints_and_further_keywords():
    seen = []

    def recording(expected, new, is_categorical=None, breakpoints=None, marker=None):
        seen.append((is_categorical, breakpoints is None, marker))
        return DriftMeasure("recording", 0.0)
    recording.__name__ = "recording"
    DRIFT_MEASURES.append(recording)
    try:
        DriftMetricScan.execute(snapshot=drifted_snapshot(), drift_measures=["recording"], marker=7)
    finally:
        DRIFT_MEASURES.remove(recording)
    assert seen == [(False, False, 7), (False, False, 7), (True, True, 7)]


def test_scan_parameters_are_the_applied_defaults_and_fresh():
    parameters = DriftMetricScan.get_scan_parameters()
    assert parameters == {"thresholds": {"psi": (0.0, 0.2), "jensen_shannon": (0.0, 0.15),
                                         "kolmogorov_smirnov": (0.05, 1.0)},
                          "ignore_lower_threshold": True, "ignore_upper_threshold": False,
                          "drift_measures": ["psi", "jensen_shannon", "kolmogorov_smirnov"]}
    parameters["thresholds"].clear()
    assert DriftMetricScan.get_scan_parameters()["thresholds"]
    assert DriftMetricScan.get_scan_type() is SnapshotScanType.DRIFT_METRICS
    assert TargetDriftMetricScan.get_scan_type() is SnapshotScanType.DRIFT_METRICS
    assert DriftMetricScan.get_scan_name() == DriftMetricScan.SCAN_NAME == "scan_drift_metrics"


# ------------------------------------------------------------ target drift

def target_snapshot(comparison_positive_share):
    base = mixed_frame(2000, seed=0)
    other = mixed_frame(2000, seed=1)
    rng = np.random.RandomState(3)
    other["y"] = (rng.uniform(size=len(other)) < comparison_positive_share).astype(int)
    base["y"] = (rng.uniform(size=len(base)) < 0.5).astype(int)
    return snapshot(dataset(base), dataset(other))


def test_target_drift_finds_a_moved_target_and_stays_quiet_otherwise():
    moved = TargetDriftMetricScan.execute(snapshot=target_snapshot(0.95))
    assert {(i.feature, i.measure.__name__) for i in moved.issues} >= {("y", "psi"), ("y", "jensen_shannon")}
    assert all(i.name.startswith("target_drift_") for i in moved.issues)
    quiet = TargetDriftMetricScan.execute(snapshot=target_snapshot(0.5))
    assert quiet.issues == []
    assert [a.name for a in quiet.aggregate_issues] == ["target_drift_above_threshold", "target_drift_above_threshold",
                                                       "target_drift_below_threshold"]


def test_target_drift_limit_and_selection_order():
    result = TargetDriftMetricScan.execute(snapshot=target_snapshot(0.95), issue_storage_limit=0,
                                           drift_measures=["jensen_shannon", "psi"])
    assert result.issues == []
    assert [a.measure.__name__ for a in result.aggregate_issues] == ["psi", "jensen_shannon"]
    assert sum(a.issues_found for a in result.aggregate_issues) == 2


# ------------------------------------------------------------ through the store

@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_feature_drift_scan_is_stored(session):
    from zorq_quorvel.core.db.models import Scan

    snap = drifted_snapshot()
    snap.id = "drift-snapshot"
    segments, issues, aggregates = DriftMetricScan.scan(snap)
    assert list(issues["feature"]) == ["b", "b", "b"]
    assert len(aggregates) == 3 and list(segments["name"]) == ["all"]
    (stored,) = session.query(Scan).filter_by(snapshot_id="drift-snapshot").all()
    assert stored.type.name == "DRIFT METRICS"
    assert sorted(issue.issue for issue in stored.issues) == ["feature_drift_above_threshold",
                                                             "feature_drift_above_threshold",
                                                             "feature_drift_below_threshold"]


# ------------------------------------------------------------ native and registry roads agree

def wide_snapshot(rows=12000):
    rng = np.random.RandomState(4)
    def frame(shift):
        data = pd.DataFrame({"a": rng.normal(shift, 1, rows), "counts": rng.poisson(3 + shift, rows),
                             "gappy": rng.normal(0, 1 + shift, rows), "colour": rng.choice(["r", "g"], rows),
                             "level": rng.randint(0, 5 + int(shift * 10), rows), "y": rng.randint(0, 2, rows)})
        data.loc[::7, "gappy"] = np.nan
        return data
    return snapshot(dataset(frame(0.0), categorical=("colour", "level")),
                    dataset(frame(0.3), categorical=("colour", "level")))


# 40,000 rows: the statistic counted in fine buckets, with repeated values
@pytest.mark.parametrize("rows", [40000, 12000, 300])
def test_native_measures_equal_the_registry_functions(rows):
    snap = wide_snapshot(rows)
    features = ["a", "counts", "gappy", "colour", "level"]
    native = module.calculate_drift_measures(snap, features, list(DRIFT_MEASURES), DriftMetricScan.log)
    # a further keyword sends every call through the registry's functions
    general = module.calculate_drift_measures(snap, features, list(DRIFT_MEASURES), DriftMetricScan.log, unused=1)
    for feature in features:
        for name in ("psi", "jensen_shannon", "kolmogorov_smirnov"):
            expected, got = general[feature][name], native[feature][name]
            assert got.name == expected.name == name
            if math.isnan(expected.value):
                assert math.isnan(got.value)
            else:
                assert got.value == pytest.approx(expected.value, rel=1e-9, abs=1e-12), (feature, name)


@pytest.mark.parametrize("shift", [0.0, 0.01, 0.03, 0.06, 0.3, 2.0])
def test_native_ks_p_value_is_scipys_in_every_regime(shift):
    from scipy import stats

    rng = np.random.RandomState(11)
    def frame(offset):
        return pd.DataFrame({"a": rng.normal(offset, 1, 15000), "colour": ["r"] * 15000, "y": [0, 1] * 7500})
    snap = snapshot(dataset(frame(0.0)), dataset(frame(shift)))
    native = module.calculate_drift_measures(snap, ["a"], [DRIFT_MEASURES[2]], DriftMetricScan.log)
    expected = stats.ks_2samp(snap.dataset.feature("a"), snap.comparison_dataset.feature("a"))[1]
    assert native["a"]["kolmogorov_smirnov"].value == pytest.approx(expected, rel=1e-12, abs=0)


@pytest.mark.parametrize("categorical", [(), ("stamp",)])
def test_native_ks_compares_integers_beyond_doubles_exactly(categorical):
    """Nanosecond timestamps and wide identifiers lie closer together than two
    doubles of their size: the statistic compares them as integers, as SciPy
    and the registry's function do (read as doubles they were one value)."""
    from scipy import stats

    rng = np.random.RandomState(5)
    def frame(spread):
        return pd.DataFrame({"stamp": np.int64(2**60) + rng.randint(0, spread, 3000).astype(np.int64),
                             "colour": ["r"] * 3000, "y": rng.randint(0, 2, 3000)})
    categorical = categorical + ("colour",)
    snap = snapshot(dataset(frame(5), categorical=categorical), dataset(frame(7), categorical=categorical))
    native = module.calculate_drift_measures(snap, ["stamp"], [DRIFT_MEASURES[2]], DriftMetricScan.log)
    general = module.calculate_drift_measures(snap, ["stamp"], [DRIFT_MEASURES[2]], DriftMetricScan.log, unused=1)
    expected = stats.ks_2samp(snap.dataset.feature("stamp"), snap.comparison_dataset.feature("stamp"))[1]
    assert expected < 1e-6
    assert native["stamp"]["kolmogorov_smirnov"].value == pytest.approx(expected, rel=1e-12, abs=0)
    assert general["stamp"]["kolmogorov_smirnov"].value == pytest.approx(expected, rel=1e-12, abs=0)
