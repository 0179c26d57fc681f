import pandas as pd
import pytest

from zorq_quorvel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from zorq_quorvel.core.pipelines.pipeline import PipelineState
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans import AccuracyMetricScan, DriftMetricScan, abstract_scan
from zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan import (DEFAULT_ISSUE_LIMIT, AbstractSnapshotScan,
                                                                      output_to_dataframe)
from zorq_quorvel.core.snapshots.snapshot_scans.scan_results import ScanResult

from .conftest import snapshot


def result_with_findings():
    segment = SegmentBuilder().add_name("all").add_business_rule("all").add_tag({"m"}).add_mask([]).build()
    issues = [IssueBuilder().add_issue_name(f"m_below_threshold_{i}").add_segment("all").build() for i in range(2)]
    return ScanResult(segments=[segment], issues=issues, aggregate_issues=[IssueAggregate(name="m")],
                      metrics={"m": 0.1})


class Recording(AbstractSnapshotScan):
    seen = []
    outcome = None

    @classmethod
    def execute(cls, *, snapshot, **kwargs):
        cls.seen.append((snapshot, kwargs))
        if isinstance(cls.outcome, Exception):
            raise cls.outcome
        return cls.outcome

    @classmethod
    def get_scan_type(cls):
        return SnapshotScanType.OUTLIER

    @classmethod
    def get_scan_name(cls):
        return "recording"

    @classmethod
    def get_description(cls):
        return "records"

    @classmethod
    def get_scan_parameters(cls):
        return {}


@pytest.fixture
def recording():
    Recording.seen = []
    yield Recording
    Recording.outcome = None


def test_module_constants_and_abstract_hooks():
    assert DEFAULT_ISSUE_LIMIT == 10000
    assert abstract_scan.__doc__ == "Abstract base class for snapshot scans."
    assert AbstractSnapshotScan.__abstractmethods__ == {"execute", "get_scan_type", "get_scan_name",
                                                        "get_description", "get_scan_parameters"}
    assert AbstractSnapshotScan.scan.__doc__ == "Execute the scan on the given snapshot and handles scan events."
    assert AbstractSnapshotScan.get_scan_type() is None


def test_events_and_frames_in_order(bus, recording):
    recording.outcome = result_with_findings()
    snap = snapshot(None)
    segments, issues, aggregates = recording.scan(snap, thresholds={"m": (0, 1)})
    assert recording.seen == [(snap, {"thresholds": {"m": (0, 1)}})]
    assert [e[0] for e in bus.events] == ["started", "execution_finished"]
    assert bus.events[0][2] is SnapshotScanType.OUTLIER
    _, record, result, name = bus.events[1]
    assert record is bus.records[0] and result is recording.outcome and name == "recording"
    assert record.status == "completed"
    assert list(segments.columns)[:2] == ["name", "business_rule"] and len(segments) == 1
    assert list(issues["name"]) == ["m_below_threshold_0", "m_below_threshold_1"]
    assert aggregates.loc[0, "name"] == "m"
    recording.scan(snapshot=snap)
    assert recording.seen[-1] == (snap, {})


def test_empty_result_gives_frames_with_the_record_columns_and_no_rows():
    import dataclasses

    from zorq_quorvel.core.issues import Issue, IssueAggregate, Segment

    frames = output_to_dataframe(ScanResult(segments=[], issues=[], aggregate_issues=[], metrics={}))
    for frame, record_class in zip(frames, (Segment, Issue, IssueAggregate)):
        assert isinstance(frame, pd.DataFrame) and frame.empty
        assert list(frame.columns) == [field.name for field in dataclasses.fields(record_class)]


def test_failed_execute_is_announced_as_failed_and_reraised(bus, recording):
    recording.outcome = ValueError("broken data")
    with pytest.raises(ValueError, match="broken data"):
        recording.scan(snapshot(None))
    assert [e[0] for e in bus.events] == ["started", "finished"]
    _, record, runs, name = bus.events[1]
    assert record.status == "failed" and name == "recording"
    (run,) = runs
    assert run.state is PipelineState.FAILED and str(run.error) == "broken data"
    assert run.get_issues_output() == [] and run.get_segments() == []


def test_failing_announcement_keeps_the_scan_error(bus, recording, monkeypatch):
    def broken_store(*args):
        raise RuntimeError("store down")

    from zorq_quorvel.core.db import events
    events.EVENT_HANDLERS[events.Events.SCAN_FINISHED].clear()
    events.register_handler(events.Events.SCAN_FINISHED, broken_store)
    recording.outcome = KeyError("column")
    with pytest.raises(KeyError):
        recording.scan(snapshot(None))


def test_missing_scan_record_fails_before_execute(monkeypatch, recording):
    from zorq_quorvel.core.db import events
    import collections, weakref
    monkeypatch.setattr(events, "EVENT_HANDLERS", collections.defaultdict(weakref.WeakSet))
    with pytest.raises(KeyError, match="scan"):
        recording.scan(snapshot(None))
    assert recording.seen == []


def _kept(base):
    return type("Kept", (base,), {})


def _renamed(base):
    return type("Renamed", (base,), {"SCAN_NAME": "renamed_scan"})


def _typed(base):
    return type("Typed", (base,), {"get_scan_type": classmethod(lambda cls: SnapshotScanType.OUTLIER)})


def _named(base):
    return type("Named", (base,), {"get_scan_name": classmethod(lambda cls: "named_by_its_hook")})


@pytest.mark.parametrize("base", [DriftMetricScan, AccuracyMetricScan], ids=lambda base: base.__name__)
@pytest.mark.parametrize("make, expected_type, expected_name", [
    (_kept, None, None),
    (_renamed, None, "renamed_scan"),
    (_typed, SnapshotScanType.OUTLIER, None),
    (_named, None, "named_by_its_hook"),
], ids=["inherited", "own SCAN_NAME", "own get_scan_type", "own get_scan_name"])
def test_the_scan_announces_the_type_and_name_its_class_answers(bus, base, make, expected_type, expected_name):
    scan_class = make(base)
    scan_class.execute = classmethod(lambda cls, *, snapshot, **kwargs: result_with_findings())
    scan_class.scan(snapshot(None))
    started, finished = bus.events
    assert started[2] is (expected_type or base.get_scan_type())
    assert finished[0] == "execution_finished" and finished[3] == (expected_name or base.SCAN_NAME)


def test_a_hook_replaced_on_the_scan_class_is_the_one_announced(bus, monkeypatch):
    class Kept(DriftMetricScan):
        @classmethod
        def execute(cls, *, snapshot, **kwargs):
            raise ValueError("broken data")

    monkeypatch.setattr(DriftMetricScan, "get_scan_type", classmethod(lambda cls: SnapshotScanType.OUTLIER))
    monkeypatch.setattr(DriftMetricScan, "get_scan_name", classmethod(lambda cls: "replaced"))
    with pytest.raises(ValueError, match="broken data"):
        Kept.scan(snapshot(None))
    (started, _, scan_type), (finished, _, (run,), name) = bus.events
    assert (started, finished) == ("started", "finished")
    assert scan_type is SnapshotScanType.OUTLIER and name == "replaced" and run.name == "replaced"
