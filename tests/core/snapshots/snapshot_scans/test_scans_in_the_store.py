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


def fresh_rows(snapshot_id):
    """The stored scans of a snapshot, read in a session of their own."""
    from sqlalchemy.orm import Session

    from zorq_quorvel.core.db.models import Scan, get_engine

    with Session(bind=get_engine()) as reader:
        return [(row.status, row.log, row.end_time is not None)
                for row in reader.query(Scan).filter_by(snapshot_id=snapshot_id).all()]


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_a_failing_start_announcement_marks_the_stored_scan_failed(session):
    from zorq_quorvel.core.db import events
    from zorq_quorvel.core.db.models import ScanStatus

    def refuse_start(event, *arguments):
        if event == events.Events.SCAN_STARTED:
            raise RuntimeError("start listener broke")

    frame = labelled_frame(200)
    snap = snapshot(simple_dataset(frame, frame["y"].to_numpy()))
    snap.id = "start-fails"
    events.GLOBAL_HANDLERS.add(refuse_start)
    try:
        with pytest.raises(RuntimeError, match="start listener broke"):
            AccuracyMetricScan.scan(snap)
    finally:
        events.GLOBAL_HANDLERS.discard(refuse_start)
    ((status, log, ended),) = fresh_rows("start-fails")
    assert status == ScanStatus.FAILED and "start listener broke" in log and ended


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_a_store_failure_at_the_finish_is_marked_in_a_fresh_session(session, monkeypatch):
    import sqlalchemy as sa

    from zorq_quorvel.core.db.models import ScanStatus, get_session

    registry = get_session()

    def broken_commit():
        raise sa.exc.OperationalError("COMMIT", {}, Exception("disk I/O error"))

    class BreakingScan(AccuracyMetricScan):
        @classmethod
        def execute(cls, snapshot, **kwargs):
            result = AccuracyMetricScan.execute(snapshot=snapshot, **kwargs)
            # the thread's session fails from here on, the marking included
            monkeypatch.setattr(registry, "commit", broken_commit)
            return result

    frame = labelled_frame(200)
    snap = snapshot(simple_dataset(frame, frame["y"].to_numpy()))
    snap.id = "finish-fails"
    with pytest.raises(sa.exc.OperationalError):
        BreakingScan.scan(snap)
    monkeypatch.undo()
    ((status, log, ended),) = fresh_rows("finish-fails")
    assert status == ScanStatus.FAILED and "disk I/O error" in log and ended


LOST_SCAN = """
import os, types
from zorq_quorvel.core.db import handlers
from zorq_quorvel.core.snapshots.types import SnapshotScanType
handlers.scan_started(types.SimpleNamespace(id="lost"), {}, SnapshotScanType.ACCURACY_METRICS)
os._exit(0)  # killed before the scan could finish
"""


@pytest.mark.parametrize("database", ["sqlite", "postgresql"], indirect=True)
def test_a_scan_whose_process_is_gone_is_listed_abandoned(session, store):
    import os
    import subprocess
    import sys
    import types

    from zorq_quorvel.core import scans
    from zorq_quorvel.core.db import handlers
    from zorq_quorvel.core.db.models import Scan, ScanStatus
    from zorq_quorvel.core.snapshots.types import SnapshotScanType

    from zorq_quorvel.core.db.models import Snapshot as SnapshotRecord

    session.add(SnapshotRecord(id="lost", name="lost"))
    session.commit()
    environment = dict(os.environ, ZORQ_QUORVEL_DSN=store.url)
    done = subprocess.run([sys.executable, "-c", LOST_SCAN], env=environment, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    running = {}
    handlers.scan_started(types.SimpleNamespace(id="lost"), running, SnapshotScanType.ACCURACY_METRICS)
    # a scan stored before the starting process was kept
    legacy = Scan(name="Scan 0", snapshot_id="lost", status=ScanStatus.STARTED, type=running["scan"].type)
    session.add(legacy)
    session.commit()
    session.expire_all()
    stored = session.query(Scan).filter_by(snapshot_id="lost").all()
    assert {row.status for row in stored} == {ScanStatus.STARTED}
    shown = {row.id: scans.Scan.from_record(row).status for row in stored}
    lost = next(row.id for row in stored if row.id not in (running["scan"].id, legacy.id))
    assert shown == {lost: ScanStatus.ABANDONED, running["scan"].id: ScanStatus.STARTED,
                     legacy.id: ScanStatus.STARTED}
    origin = session.get(Scan, lost).meta["started_by"]
    assert origin["pid"] != os.getpid() and origin["host"]


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_the_error_that_ended_a_scan_is_stored_without_its_password(session):
    from zorq_quorvel.core.db import events
    from zorq_quorvel.core.db.models import ScanStatus

    def refuse_start(event, *arguments):
        if event == events.Events.SCAN_STARTED:
            raise ValueError("lost postgresql://app:topsecret1@db/x")

    frame = labelled_frame(200)
    snap = snapshot(simple_dataset(frame, frame["y"].to_numpy()))
    snap.id = "password-in-error"
    events.GLOBAL_HANDLERS.add(refuse_start)
    try:
        with pytest.raises(ValueError):
            AccuracyMetricScan.scan(snap)
    finally:
        events.GLOBAL_HANDLERS.discard(refuse_start)
    ((status, log, ended),) = fresh_rows("password-in-error")
    assert status == ScanStatus.FAILED and ended
    assert "lost postgresql://app:***@db/x" in log and "topsecret1" not in log
