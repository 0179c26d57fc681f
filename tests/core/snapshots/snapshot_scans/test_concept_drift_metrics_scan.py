"""Concept drift scan: the target's distribution within each bin of a feature,
compared between the two datasets."""
import math

import numpy as np
import pytest

from zorq_quorvel.core.measures import CONCEPT_DRIFT_MEASURES
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import (
    ConceptDriftMetricScan, calculate_concept_drift_measures)

from .scan_datasets import dataset, mixed_frame, snapshot


def concept_frame(seed, flipped=False, rows=3000):
    frame = mixed_frame(rows, seed=seed)
    rng = np.random.RandomState(seed + 10)
    noise = 0.3 * rng.normal(size=rows)
    relation = -frame["a"] if flipped else frame["a"]
    frame["y"] = (relation + noise > 0).astype(int)
    return frame


def test_a_changed_relation_is_found_on_its_feature():
    snap = snapshot(dataset(concept_frame(0)), dataset(concept_frame(1, flipped=True)))
    result = ConceptDriftMetricScan.execute(snapshot=snap)
    # the earth mover's distance of two class distributions of a binary target
    # taken as samples of values is 0 whatever they are: it cannot see this
    assert {(i.feature, i.measure.__name__) for i in result.issues} == {
        ("a", "jensen_shannon_distance"), ("a", "kl_divergence")}
    assert all(i.name == "concept_drift_above_threshold" for i in result.issues)


def test_equal_tables_give_zero_and_no_issue():
    frame = concept_frame(0)
    snap = snapshot(dataset(frame), dataset(frame.copy()))
    values = calculate_concept_drift_measures(snap, list(CONCEPT_DRIFT_MEASURES), ConceptDriftMetricScan.log)
    assert list(values) == ["a", "b", "colour"]
    assert all(v == 0.0 for per_feature in values.values() for v in per_feature.values())
    result = ConceptDriftMetricScan.execute(snapshot=snap)
    assert result.issues == []
    assert [a.total_issues_tested for a in result.aggregate_issues] == [3, 3, 3]


def test_given_interval_ignore_flags_and_limit():
    snap = snapshot(dataset(concept_frame(0)), dataset(concept_frame(1, flipped=True)))
    result = ConceptDriftMetricScan.execute(snapshot=snap, concept_drift_measures=["kl_divergence", "earth_mover_distance"],
                                            thresholds={"earth_mover_distance": (2.0, 3.0)},
                                            ignore_lower_threshold=False, issue_storage_limit=1)
    assert [a.name for a in result.aggregate_issues] == ["concept_drift_below_threshold",
                                                         "concept_drift_above_threshold",
                                                         "concept_drift_above_threshold"]
    assert len(result.issues) == 1 and result.issues[0].name == "concept_drift_below_threshold"
    assert sum(a.issues_found for a in result.aggregate_issues) == 4  # three features below 2.0, one KL


@pytest.mark.parametrize("change, message", [
    ({"comparison_dataset": None}, "A concept drift scan requires a snapshot with a dataset and a matching "
                                   "comparison dataset."),
    ({"concept_drift_measures": []}, "No appplicable concept drift measures available."),
])
def test_refusals(change, message):
    snap = snapshot(dataset(concept_frame(0)), dataset(concept_frame(1)))
    arguments = {}
    for key, value in change.items():
        if key == "comparison_dataset":
            snap.comparison_dataset = value
        else:
            arguments[key] = value
    with pytest.raises(ValueError) as raised:
        ConceptDriftMetricScan.execute(snapshot=snap, **arguments)
    assert str(raised.value) == message


def test_identity():
    assert ConceptDriftMetricScan.get_scan_type() is SnapshotScanType.DRIFT_METRICS
    parameters = ConceptDriftMetricScan.get_scan_parameters()
    assert parameters["thresholds"] == {name: (0.0, 0.2) for name in
                                        ("earth_mover_distance", "jensen_shannon_distance", "kl_divergence")}
    assert list(parameters) == ["thresholds", "ignore_lower_threshold", "ignore_upper_threshold",
                                "concept_drift_measures"]
