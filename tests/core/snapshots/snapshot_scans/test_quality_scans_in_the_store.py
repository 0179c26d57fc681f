"""The data-quality and leakage scans run through `scan` and the core store's
own handlers."""
import numpy as np
import pytest

from zorq_quorvel.core.snapshots.snapshot_scans import (
    DatasetDuplicateRowScan, MissingDataScan, MissingUnknownFeatureCategoryScan, OutlierScan, SparsityScan,
    TargetLeakageScan)

from .scan_datasets import dataset, mixed_frame, snapshot


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_each_scan_is_filed_under_its_kind_with_its_issues(session):
    from zorq_quorvel.core.db.models import Scan

    frame = mixed_frame(600)
    frame.loc[:, "b"] = np.nan
    frame.loc[3, "a"] = 50.0
    frame.iloc[10:13] = frame.iloc[0]
    frame["leak"] = frame["y"].astype(float)
    snap = snapshot(dataset(frame), dataset(mixed_frame(600, seed=1).assign(leak=0.0)))
    snap.id = "quality-snapshot"
    runs = [
        (MissingDataScan, {}, "MISSING DATA", ["missing_data_above_threshold"]),
        (DatasetDuplicateRowScan, {}, "DUPLICATE_ROWS", ["duplicate_row_issue"]),
        (OutlierScan, {}, "OUTLIER", ["zscore_above_threshold"]),
        (SparsityScan, {"threshold": 0.1}, "SPARSITY", ["sparsity_density_above_threshold"]),
        (MissingUnknownFeatureCategoryScan, {}, "MISSING DATA", []),
        (TargetLeakageScan, {}, "LEAKAGE SOURCES", ["target_leakage_issue"]),
    ]
    for scan_class, arguments, _, _ in runs:
        segments, issues, aggregates = scan_class.scan(snap, **arguments)
        assert list(segments["name"]) == ["all"]
    stored = session.query(Scan).filter_by(snapshot_id="quality-snapshot").all()
    by_name = {scan.name: scan for scan in stored}
    for number, (_, _, kind, issue_names) in enumerate(runs, start=1):
        record = by_name[f"Scan {number}"]
        assert record.type.name == kind
        assert sorted({issue.issue for issue in record.issues}) == issue_names
