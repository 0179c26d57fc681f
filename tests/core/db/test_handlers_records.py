"""The handlers' result-record builders, look-ups and the project, snapshot
and pipeline-scan records."""
import dataclasses
import logging
import math
import types

import numpy as np
import pytest
import sqlalchemy as sa

from zorq_quorvel.core.db import events, handlers
from zorq_quorvel.core.db.models import Data, Project as ProjectRecord, Scan, ScanStatus, Segment as SegmentRow
from zorq_quorvel.core.issues import Issue, IssueAggregate, SegmentBuilder
from zorq_quorvel.core.pipelines.pipeline import Pipeline, PipelineState
from zorq_quorvel.core.snapshots.types import SnapshotScanType


def accuracy_score():
    pass


@pytest.mark.parametrize("given, name", [(None, ""), ("", ""), ("accuracy", "accuracy"),
                                         (accuracy_score, "accuracy_score")])
def test_metric_name(given, name):
    assert handlers.metric_name(given) == name


@pytest.mark.parametrize("metric_map, message", [
    ({"m": False}, "Metric m has unknown value: False (expected a real number or a tuple)"),
    ({"m": ("a", 1.0, "b")}, "Metric m has unknown value"),
    ({"m": "text"}, "Metric m has unknown value: 'text'"),
    ({}, "Empty Metric: {}"),
])
def test_metric_records_refuse_unknown_values(metric_map, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        handlers.create_metric_record(metric_map)


def test_metric_records_of_floats_and_protected_pairs():
    row = handlers.create_metric_record({"first": np.float64(float("nan")), "second": 1.0})
    assert row.name == "first" and math.isnan(row.value)
    pair = handlers.create_metric_record({"tpr": ("privileged", 0.81, "unprivileged", 0.64)})
    assert (pair.value, pair.privileged, pair.unprivileged) == (None, 0.81, 0.64)


def segment(name, rule, parent=None, tags=()):
    built = (SegmentBuilder().reset().add_name(name).add_business_rule(rule).add_tag(set(tags))
             .add_mask([True, False, False, True]).build())
    return dataclasses.replace(built, raw_business_rule=rule, parent_segment_business_rule=parent,
                               total_number_of_samples=4)


def test_segment_issue_and_aggregate_records():
    row = handlers.create_segment_record(segment("s", "a > 1", tags=["drift"]))
    assert (row.name, row.business_rule, row.volume, row.volume_percent_total, row.metric_tag) == (
        "s", "a > 1", 2, 0.5, ":drift:")
    assert handlers.create_segment_record(segment("t", "b")).metric_tag == "::"
    rows = [handlers.create_segment_record(segment(name, name)) for name in ("x", "y", "x")]
    issue = handlers.create_issue_record(rows, Issue(name="i", feature=None, segment="x", threshold=(0.1, 0.9),
                                                     value=0.5))
    assert issue.segment is rows[0] and (issue.feature, issue.value, issue.record, issue.measure) == ("", "0.5", "", "")
    assert math.isnan(issue.measure_value)
    assert handlers.create_issue_record(rows, Issue(name="i", feature="f", segment="nowhere", threshold=(0, 1))).segment is None
    aggregate = IssueAggregate(name="agg", threshold=(0.0, 0.3))
    for feature in ("a", "b"):
        aggregate.add_issue_found(Issue(name="agg", feature=feature, segment="s1", threshold=(0, 1)))
    record = handlers.create_issueaggregate_record(aggregate)
    assert (record.feature_count, record.segment_count, record.issues_found_count) == (2, 1, 2)
    assert sorted(record.params) == ["a", "b"] and record.upper_threshold == 0.3


def test_metric_lists_of_a_pipeline():
    pipeline = Pipeline(name="p", steps=[])
    assert handlers.get_metric_from_pipeline(None, "computed") == []
    assert handlers.get_metric_from_pipeline(pipeline, "computed") == []
    pipeline.store.computed_metrics = {"other": [{"a": 1.0}]}
    assert handlers.get_metric_from_pipeline(pipeline, "computed") == []
    pipeline.store.computed_metrics = {"p": [{"a": 1.0}]}
    assert handlers.get_metric_from_pipeline(pipeline, "computed") == [{"a": 1.0}]


def test_look_ups(session):
    assert handlers.get_record(session, Data, name="d", hash="h") is None
    created = handlers.get_or_create(session, Data, name="d", hash="h")
    assert handlers.get_record(session, Data, name="d", hash="h") is None
    session.add(created)
    session.commit()
    assert handlers.get_record(session, Data, name="d", hash="h") is created
    session.add(Data(name="d", hash="h"))
    with pytest.raises(sa.exc.IntegrityError):
        session.commit()
    session.rollback()
    assert handlers.get_record(session, Data, name="d", hash="h") is created


def finished_pipeline(name, segments, issues=(), state=PipelineState.COMPLETE, metrics=None):
    pipeline = Pipeline(name=name, steps=[])
    pipeline.segments.extend(segments)
    pipeline.issues.extend(issues)
    pipeline.state = state
    if metrics is not None:
        pipeline.store.metrics = metrics
    return pipeline


def start_scan(session):
    scan_ref = {}
    handlers.scan_started(types.SimpleNamespace(id=None), scan_ref, SnapshotScanType.DATA_ISSUES)
    return scan_ref["scan"]


def test_finished_pipelines_link_parents_within_each_pipeline(session):
    scan = start_scan(session)
    first = finished_pipeline("one", [segment("A", "a"), segment("B", "b", parent="a")],
                              [Issue(name="i", feature="f", segment="B", threshold=(0, 1))], metrics={"m": 0.5})
    second = finished_pipeline("two", [segment("B", "b", parent="a")], state=PipelineState.FAILED)
    handlers.scan_finished(None, scan, [first, second], None)
    session.expire_all()
    stored = session.get(Scan, scan.id)
    assert stored.status == ScanStatus.FAILED and stored.end_time is not None
    rows = session.query(SegmentRow).filter_by(scan_id=scan.id).all()
    by_parent = sorted((row.name, row.parent.name if row.parent else "") for row in rows)
    assert by_parent == [("A", ""), ("B", ""), ("B", "A")]
    assert stored.issues[0].segment.parent.name == "A"
    assert [(m.name, m.value) for m in stored.metrics] == [("m", 0.5)]
    assert stored.config is not None and stored.config.config is None


def test_an_empty_pipeline_list_completes_the_scan(session):
    scan = start_scan(session)
    handlers.scan_finished(None, scan, [], "scan_x")
    session.expire_all()
    stored = session.get(Scan, scan.id)
    assert stored.status == ScanStatus.COMPLETED and stored.segments == [] and stored.config is not None


def test_snapshot_histograms_and_profiles_log_without_a_dataset(caplog):
    snapshot = types.SimpleNamespace(dataset=None, comparison_dataset=None, generate_data_profiles=True)
    with caplog.at_level(logging.INFO, logger="zorq_quorvel.core.db.handlers"):
        handlers.record_distributions(snapshot)
        handlers.record_dataprofile(snapshot)
        handlers.record_dataprofile(types.SimpleNamespace(generate_data_profiles=False))
    assert [record.getMessage() for record in caplog.records] == ["Dataset has no snapshot",
                                                                  "Snapshot has no base dataset"]


def test_the_final_pipeline_is_stored_with_its_project(session):
    from zorq_quorvel.core.projects import Project

    project = Project("final")
    handlers.assign_final_pipeline(types.SimpleNamespace(project_id=project.id, id="pipe"))
    session.expire_all()
    assert session.get(ProjectRecord, project.id).final_pipeline_id == "pipe"
    with pytest.raises(ValueError, match="No stored project has the key None"):
        handlers.assign_final_pipeline(types.SimpleNamespace(project_id=None, id="pipe"))
    assert not session.dirty
    assert handlers.__all__ == ["register_db_handlers"]


def test_a_finishing_handler_that_fails_leaves_no_rows_and_marks_the_scan_failed(session):
    from zorq_quorvel.core.snapshots.snapshot_scans.scan_results import ScanResult

    scan = start_scan(session)
    result = ScanResult(segments=[segment("A", "a")], issues=[Issue(name="i", feature="f", segment="A",
                                                                     threshold=(0, 1))],
                        aggregate_issues=[], metrics={"good": 0.5, "bad": "text"})
    with pytest.raises(ValueError, match="Metric bad has unknown value"):
        handlers.scan_execution_finished(None, scan, result, "scan_x")
    session.expire_all()
    stored = session.get(Scan, scan.id)
    assert stored.status == ScanStatus.FAILED and "Metric bad" in stored.log and stored.end_time is not None
    assert session.query(SegmentRow).count() == 0 and stored.issues == [] and stored.metrics == []
    broken = finished_pipeline("p", [segment("A", "a")], metrics=None)
    broken.store.computed_metrics = {"p": [{}]}
    second = start_scan(session)
    with pytest.raises(ValueError, match="Empty Metric"):
        handlers.scan_finished(None, second, [broken], None)
    session.expire_all()
    assert session.get(Scan, second.id).status == ScanStatus.FAILED
    assert session.query(SegmentRow).count() == 0
