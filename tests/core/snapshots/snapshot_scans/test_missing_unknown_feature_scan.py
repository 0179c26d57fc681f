"""Missing and unknown category scan between a snapshot's two datasets."""
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans.missing_unknown_feature_scan import (
    MissingUnknownFeatureCategoryScan, find_missing_and_unknown_categoies)

from .scan_datasets import dataset, snapshot


def frame(colours, shapes):
    rows = max(len(colours), len(shapes)) * 4
    return pd.DataFrame({"colour": (colours * rows)[:rows], "shape": (shapes * rows)[:rows],
                         "a": [float(i) for i in range(rows)], "y": [0, 1] * (rows // 2)})


def categorical(data):
    return dataset(data, categorical=("colour", "shape"))


def test_categories_of_only_one_dataset_are_issues():
    snap = snapshot(categorical(frame(["a", "b", "c"], ["s"])), categorical(frame(["b", "c", "d"], ["s"])))
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=snap)
    assert [(i.name, i.feature, i.value, i.threshold) for i in result.issues] == [
        ("Missing Category", "colour", "a", (0.0, 1.0)), ("Unknown Category", "colour", "d", (0.0, 1.0))]
    missing, unknown = result.aggregate_issues
    # colour 3 + shape 1 + target 2 categories on each side
    assert (missing.name, missing.total_issues_tested, missing.issues_found, missing.threshold) == (
        "Missing Category", 6, 1, (0, 0))
    assert (unknown.total_issues_tested, unknown.features) == (6, {"colour"})
    (segment,) = result.segments
    assert (segment.is_global, segment.number_of_samples, segment.tags) == (
        True, snap.dataset.number_of_samples, {"unknown value", "missing value"})


def test_equal_categories_and_feature_selection():
    snap = snapshot(categorical(frame(["a", "b"], ["s", "t"])), categorical(frame(["b", "a"], ["t", "s"])))
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=snap)
    assert result.issues == []
    categories, counts = find_missing_and_unknown_categoies(snap, features=["shape", "a"])
    assert categories == {"shape": (set(), set())} and counts == {"shape": (2, 2)}
    empty = MissingUnknownFeatureCategoryScan.execute(snapshot=snap, features=[])
    assert [a.total_issues_tested for a in empty.aggregate_issues] == [0, 0]


@pytest.mark.parametrize("kind", ["float64", "float32", "object"])
def test_missing_values_on_both_sides_are_one_category(kind):
    grades = [1.0, 2.0, math.nan]
    base = pd.DataFrame({"grade": pd.Series((grades * 14)[:40], dtype=kind), "a": np.arange(40.0), "y": [0, 1] * 20})
    comparison = base.assign(grade=pd.Series(([2.0, math.nan] * 20), dtype=kind))
    snap = snapshot(dataset(base, categorical=("grade",)), dataset(comparison, categorical=("grade",)))
    result = MissingUnknownFeatureCategoryScan.execute(snapshot=snap)
    assert [(i.name, i.feature, i.value) for i in result.issues] == [("Missing Category", "grade", 1.0)]


def test_a_snapshot_without_comparison_fails_and_identity():
    with pytest.raises(ValueError):
        MissingUnknownFeatureCategoryScan.execute(snapshot=snapshot(categorical(frame(["a"], ["s"]))))
    assert MissingUnknownFeatureCategoryScan.get_scan_type() is SnapshotScanType.MISSING_DATA
    assert MissingUnknownFeatureCategoryScan.get_scan_parameters() == {"features": None}
