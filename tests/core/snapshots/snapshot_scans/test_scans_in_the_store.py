"""The scans through the core store's own handlers."""
import pytest

from zorq_quorvel.core.snapshots.snapshot_scans import AccuracyMetricScan, CategoricalDataMetricsScan

from .conftest import labelled_frame, simple_dataset, snapshot


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_a_finished_scan_is_stored_completed_with_its_findings(session):
    from zorq_quorvel.core.db.models import Scan, ScanStatus

    frame = labelled_frame(500)
    snap = snapshot(simple_dataset(frame, 1 - frame["y"].to_numpy()))
    snap.id = "snapshot-one"
    AccuracyMetricScan.scan(snap)
    with pytest.raises(ValueError):
        CategoricalDataMetricsScan.scan(snap, features=None)
    first, second = session.query(Scan).filter_by(snapshot_id="snapshot-one").order_by(Scan.name).all()
    assert (first.name, first.status, first.type.name) == ("Scan 1", ScanStatus.COMPLETED, "ACCURACY METRICS")
    assert sorted(issue.issue for issue in first.issues) == ["accuracy_below_threshold",
                                                            "true_neg_rate_below_threshold",
                                                            "true_pos_rate_below_threshold"]
    assert first.end_time is not None
    assert (second.name, second.type.name) == ("Scan 2", "DATA ISSUES")
