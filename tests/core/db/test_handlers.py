import pytest
import sqlalchemy as sa

from zorq_quorvel.core import config as config_module
from zorq_quorvel.core.db import events, handlers
from zorq_quorvel.core.db.models import Contributor, Data, DataConfig, Project, User


class FakeDataset:
    def __init__(self, name, checksum="c1", target="income"):
        self.name = name
        self.id = "dataset-id"
        self.overall_checksum = checksum
        self.target_name = target


def test_get_or_create(session):
    created = handlers.get_or_create(session, Data, name="d", hash="h")
    assert created.id is None and created not in session
    session.add(created)
    session.commit()
    assert handlers.get_or_create(session, Data, name="d", hash="h") is created
    # a second row of one name and hash is refused by the store itself
    session.add(Data(name="d", hash="h"))
    with pytest.raises(sa.exc.IntegrityError):
        session.commit()
    session.rollback()
    assert handlers.get_or_create(session, Data, name="d", hash="h") is created


def test_store_created_dataset(session, monkeypatch):
    records = []
    recorder = records.append
    events.register_handler(events.Events.DB_RECORD_CREATED, recorder)
    document = {"dataset": {"label": None}}
    monkeypatch.setattr(config_module, "get_function_config", lambda: None)
    monkeypatch.setattr(config_module, "get_config", lambda: document)
    try:
        handlers.store_created_dataset(FakeDataset(""))
        handlers.store_created_dataset(FakeDataset(""))
    finally:
        events.EVENT_HANDLERS[events.Events.DB_RECORD_CREATED].discard(recorder)
    (row,) = session.query(Data).all()
    assert row.name == "dataset-id" and row.hash == "c1"
    assert row.config.config_details == {"dataset": {"label": "income"}}
    # the replaced configuration stays without owner
    assert sorted(c.data_id is None for c in session.query(DataConfig)) == [False, True]
    assert records == [row, row]


class UserProject:
    def __init__(self, project_id):
        self.id = project_id
        self.run_validated = None


def test_validate_permissions_to_run_pipeline(session):
    demo = User.get_current_user(session)
    other = User(username="other")
    owned = Project(name="mine", owner=demo)
    shared = Project(name="shared", owner=other)
    read_only = Project(name="read only", owner=other)
    session.add_all([owned, shared, read_only,
                     Contributor(user=demo, project=shared), Contributor(user=demo, project=read_only, read_only=True)])
    session.commit()
    results = {}
    for project in (owned, shared, read_only):
        user_project = UserProject(project.id)
        handlers.validate_permissions_to_run_pipeline(user_project)
        results[project.name] = user_project.run_validated
    assert results == {"mine": True, "shared": 1, "read only": 0}
    unsaved = UserProject(None)
    handlers.validate_permissions_to_run_pipeline(unsaved)
    assert unsaved.run_validated is None


# ---------------------------------------------------------------- scans of scan classes

import collections
import enum
import math

import numpy as np

from zorq_quorvel.core.db.models import Scan, ScanStatus, ScanType
from zorq_quorvel.core.issues import Issue as IssueRecord
from zorq_quorvel.core.issues import IssueAggregate as AggregateRecord
from zorq_quorvel.core.issues import Segment as SegmentRecord

ScanResult = collections.namedtuple("ScanResult", ["segments", "issues", "aggregate_issues", "metrics"])
Kind = enum.Enum("Kind", {"ACCURACY_METRICS": "ACCURACY METRICS", "SPARSITY": "SPARSITY"})


class SnapshotStandIn:
    def __init__(self, snapshot_id):
        self.id = snapshot_id


def stored_snapshot(session, name="snap"):
    """A snapshot as the scans see it, with its row stored."""
    from zorq_quorvel.core.db.models import Snapshot

    row = Snapshot(name=name)
    session.add(row)
    session.commit()
    return SnapshotStandIn(row.id)


def accuracy_result(n_issues=3):
    segments = [
        SegmentRecord(name="all", business_rule="all", mask=np.ones(4, bool), tags={"a"}, total_number_of_samples=4),
        SegmentRecord(name="young", business_rule="age < 30", mask=np.array([1, 0, 0, 0], bool), tags=set(), total_number_of_samples=4),
    ]
    issues = [
        IssueRecord(name="accuracy", feature="", segment="young" if i % 2 else "nowhere", metric="accuracy", metric_value=0.2, threshold=(0.5, 1.0), value=0.5 if i == 0 else None)
        for i in range(n_issues)
    ]
    aggregates = [AggregateRecord(name="accuracy_below_threshold", metric=len, features={"a", "b"}, segments={"s1"}, total_issues_tested=3, issues_found=1, threshold=(0.5, 1.0))]
    metrics = {"accuracy": 0.2, "parity": ("privileged", 0.81, "unprivileged", 0.64), "nan": float("nan")}
    return ScanResult(segments, issues, aggregates, metrics)


def test_scan_started_numbers_scans_per_snapshot(session):
    references = []
    snapshot, other = stored_snapshot(session), stored_snapshot(session, "other")
    for kind in (Kind.ACCURACY_METRICS, Kind.SPARSITY, Kind.ACCURACY_METRICS):
        reference = {}
        handlers.scan_started(snapshot, reference, kind)
        references.append(reference["scan"])
    handlers.scan_started(other, {}, Kind.SPARSITY)
    assert [s.name for s in references] == ["Scan 1", "Scan 2", "Scan 3"]
    assert all(s.status is ScanStatus.STARTED and s.start_time is not None and s.end_time is None for s in references)
    assert sorted(t.name for t in session.query(ScanType)) == ["ACCURACY METRICS", "SPARSITY"]


def test_scan_execution_finished_stores_results_at_once(session, monkeypatch):
    monkeypatch.setattr(config_module, "get_function_config", lambda: {"scan": {"thresholds": (0.5, 1.0)}})
    reference = {}
    handlers.scan_started(stored_snapshot(session), reference, Kind.ACCURACY_METRICS)
    records = []
    handler = records.append
    events.register_handler(events.Events.DB_RECORD_CREATED, handler)
    try:
        handlers.scan_execution_finished(None, reference["scan"], accuracy_result(), "accuracy")
    finally:
        events.EVENT_HANDLERS[events.Events.DB_RECORD_CREATED].discard(handler)
    session.expire_all()
    scan = session.query(Scan).one()
    assert records == [scan] and scan.status is ScanStatus.COMPLETED and scan.duration >= 0
    assert sorted((s.name, s.metric_tag, s.volume, s.parent_id) for s in scan.segments) == [("all", ":a:", 4.0, None), ("young", "::", 1.0, None)]
    linked = sorted((i.segment.name if i.segment else "-", i.value, i.record, i.measure) for i in scan.issues)
    assert linked == [("-", "", "", ""), ("-", "0.5", "", ""), ("young", "", "", "")]
    (aggregate,) = scan.issuesaggregate
    assert (aggregate.metric, aggregate.feature_count, aggregate.segment_count, sorted(aggregate.params)) == ("len", 2.0, 1.0, ["a", "b"])
    metrics = {m.name: (m.value, m.privileged, m.unprivileged) for m in scan.metrics}
    assert metrics["accuracy"] == (0.2, None, None) and metrics["parity"] == (None, 0.81, 0.64)
    assert metrics["nan"][0] is None or math.isnan(metrics["nan"][0])
    assert scan.config.config == {"scan": {"thresholds": [0.5, 1.0]}}


def test_scan_config_row_even_without_configuration(session, monkeypatch):
    monkeypatch.setattr(config_module, "get_function_config", lambda: None)
    monkeypatch.setattr(config_module, "get_config", lambda: None)
    reference = {}
    handlers.scan_started(stored_snapshot(session), reference, Kind.SPARSITY)
    handlers.scan_execution_finished(None, reference["scan"], ScanResult([], [], [], {}), None)
    scan = session.query(Scan).one()
    assert scan.config is not None and scan.config.config is None and scan.issues == []


@pytest.mark.parametrize(
    "metric_map, message",
    [
        ({"m": "5"}, "Metric m has unknown value: '5' (expected a real number or a tuple)"),
        ({"m": True}, "Metric m has unknown value: True (expected a real number or a tuple)"),
        ({"m": (1, 2, 3)}, "Metric m has unknown value: (1, 2, 3) (expected a real number or a tuple)"),
        ({}, "Empty Metric: {}"),
    ],
)
def test_metric_record_refuses_other_values(metric_map, message):
    with pytest.raises(ValueError) as raised:
        handlers.create_metric_record(metric_map)
    assert str(raised.value) == message


@pytest.mark.parametrize("value", [5, np.int64(5), np.float32(5.0), np.float16(5.0), 5.0])
def test_metric_record_takes_every_real_number(value):
    row = handlers.create_metric_record({"m": value})
    assert row.value == 5.0 and type(row.value) is float


def test_metric_record_and_names():
    row = handlers.create_metric_record({"first": 0.5, "second": 1.0})
    assert (row.name, row.value) == ("first", 0.5)
    assert [handlers.metric_name(m) for m in (None, "", "accuracy", len)] == ["", "", "accuracy", "len"]


def test_bad_result_stores_nothing_and_marks_the_scan_failed(session):
    reference = {}
    handlers.scan_started(stored_snapshot(session), reference, Kind.SPARSITY)
    with pytest.raises(ValueError):
        handlers.scan_execution_finished(None, reference["scan"], ScanResult([], [], [], {"m": "3"}), None)
    session.rollback()
    scan = session.query(Scan).one()
    assert scan.status is ScanStatus.FAILED and scan.metrics == []
