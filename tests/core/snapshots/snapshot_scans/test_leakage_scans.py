"""Target and demographic leakage scans and their shared base."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.measures import Measure, pearsons, pointbiserial
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans import (
    AbstractSnapshotLeakageScan, DemographicLeakageScan, TargetLeakageScan)

from .scan_datasets import bias_dataset, dataset, mixed_frame, snapshot


def leaking_frame(rows=2000, seed=0):
    frame = mixed_frame(rows, seed=seed)
    frame["leak"] = frame["y"] * 2.0 + 0.01 * np.random.RandomState(seed).normal(size=rows)
    return frame


def test_target_leakage_finds_the_leaking_feature_only():
    result = TargetLeakageScan.execute(snapshot=snapshot(dataset(leaking_frame())))
    assert [(i.name, i.feature, i.threshold) for i in result.issues] == [("target_leakage_issue", "leak", (0.0, 0.9))]
    assert result.issues[0].measure.__name__ == "pointbiserial"
    assert result.issues[0].measure_value > 0.9
    # binary categorical target: continuous features use the binary measure,
    # the categorical feature Cramér's V
    assert [(a.measure.__name__, a.total_issues_tested, a.issues_found) for a in result.aggregate_issues] == [
        ("pointbiserial", 3, 1), ("cramersv", 1, 0)]
    with pytest.warns(UserWarning, match=r"^TargetLeakageScan\.execute\(\) ignored a keyword argument that nothing "
                                         r"uses: 'unused'"):
        clean = TargetLeakageScan.execute(snapshot=snapshot(dataset(mixed_frame())), unused="ignored")
    assert clean.issues == []


def test_continuous_target_uses_the_continuous_measure_with_its_sign():
    frame = mixed_frame(1000)
    frame["y"] = frame["a"] * 3.0
    frame["mirror"] = -frame["y"]
    result = TargetLeakageScan.execute(snapshot=snapshot(dataset(frame, continuous_target=True)),
                                       continuous_continuous_measure="spearmans")
    assert [(i.feature, round(i.measure_value, 6)) for i in result.issues] == [("a", 1.0), ("mirror", -1.0)]
    assert {a.measure.__name__ for a in result.aggregate_issues} == {"spearmans", "rankbiserial"}


def test_a_binary_text_feature_against_a_continuous_target():
    """Point-biserial over a binary feature held as text: the two values are
    coded 0/1 in sorted order (the coefficient of the feature given as 0/1),
    where NumPy's words came from the measure before; a missing value stays
    missing."""
    frame = mixed_frame(1000)
    frame["y"] = frame["a"] * 3.0
    frame["side"] = np.where(frame["a"] > 0, "up", "down")
    result = TargetLeakageScan.execute(snapshot=snapshot(dataset(frame, categorical=("colour", "side"),
                                                                 continuous_target=True)), leakage_threshold=0.5)
    (issue,) = [i for i in result.issues if i.feature == "side"]
    assert issue.measure.__name__ == "pointbiserial"
    as_numbers = frame.assign(side=(frame["side"] == "up").astype(float))
    numbers = TargetLeakageScan.execute(snapshot=snapshot(dataset(as_numbers, categorical=("colour", "side"),
                                                                  continuous_target=True)), leakage_threshold=0.5)
    (expected,) = [i for i in numbers.issues if i.feature == "side"]
    assert issue.measure_value == pytest.approx(expected.measure_value, rel=1e-12) and issue.measure_value > 0.5
    with pytest.raises(ValueError, match=r"pointbiserial measures a binary variable .* holds 3 distinct values"):
        pointbiserial(["a", "b", "c"], [1.0, 2.0, 3.0])


def test_threshold_limit_and_nan_values():
    measures = {"pearsons": pearsons}
    calculated = {"a": ("pearsons", 0.9), "b": ("pearsons", 0.9000001), "c": ("pearsons", float("nan")),
                  "d": ("pearsons", -0.95)}
    result = TargetLeakageScan.test_correlation_measures(calculated, measures, 0.9, 1)
    assert [i.feature for i in result.issues] == ["b"]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.features) == (4, 2, {"b", "d"})
    (segment,) = result.segments
    assert (segment.name, segment.number_of_samples) == ("all", 0)


@pytest.mark.parametrize("role, message", [
    ("continuous_continuous_measure", 'Unable to find continuous/continuous correlation measure "nothing"'),
    ("binary_continuous_measure", 'Unable to find binary/continuous correlation measure "nothing"'),
])
def test_unknown_measure_names(role, message):
    with pytest.raises(ValueError) as raised:
        TargetLeakageScan.execute(snapshot=snapshot(dataset(mixed_frame())), **{role: "nothing"})
    assert str(raised.value) == message


def test_demographic_leakage_finds_a_proxy_of_the_protected_attribute(caplog):
    frame = mixed_frame(2000)
    protected = pd.Series(np.where(np.random.RandomState(5).uniform(size=2000) < 0.5, "f", "m"))
    frame["proxy"] = (protected == "m").astype(float) + 0.01 * np.random.RandomState(6).normal(size=2000)
    result = DemographicLeakageScan.execute(snapshot=snapshot(bias_dataset(frame, protected, categorical=("colour",))))
    assert [(i.name, i.feature) for i in result.issues] == [("demographic_leakage_issue", "proxy")]
    with caplog.at_level(logging.INFO, logger="scan_demographic_leakage"):
        caplog.clear()
        with pytest.raises(ValueError, match=r"^No demographic data present in snapshot dataset\. The scan needs a "
                                             r"bias dataset"):
            DemographicLeakageScan.execute(snapshot=snapshot(dataset(frame)), continuous_continuous_measure="nothing")
    assert [r.getMessage() for r in caplog.records] == ["Starting scan execution."]


def test_identity_and_parameters():
    assert issubclass(TargetLeakageScan, AbstractSnapshotLeakageScan)
    assert TargetLeakageScan.get_scan_type() is DemographicLeakageScan.get_scan_type() is SnapshotScanType.LEAKAGE_SOURCES
    parameters = TargetLeakageScan.get_scan_parameters()
    parameters["leakage_thresholds"] = 0.1
    assert TargetLeakageScan.get_scan_parameters() == {
        "leakage_thresholds": 0.9, "continuous_continuous_measure": "pearsons",
        "categorical_categorical_measure": "cramersv", "categorical_continuous_measure": "rankbiserial",
        "binary_continuous_measure": "pointbiserial"}
    assert "issue  i.e." in DemographicLeakageScan.get_description()
