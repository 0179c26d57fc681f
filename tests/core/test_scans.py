"""The user's read-only records of stored scans."""
import dataclasses
import datetime

import pytest

from zorq_quorvel.core.db.models import Scan as ScanRow, ScanStatus, ScanType
from zorq_quorvel.core.db.models.scan import Issue as IssueRow, IssueAggregate as AggregateRow, Segment as SegmentRow
from zorq_quorvel.core.scans import Aggregate, Issue, Scan, Segment, populate_record


def test_populate_record_reads_only_the_fields_not_given():
    class Row:
        business_rule, volume, volume_percent_total, metric_tag = "r", 2.0, 0.5, "::"

    segment = populate_record(Segment, Row(), name="x")
    assert segment == Segment("x", "r", 2.0, 0.5, "::")
    with pytest.raises(dataclasses.FrozenInstanceError):
        segment.name = "y"
    with pytest.raises(TypeError):
        populate_record(Segment, Row(), name="x", unknown=1)
    with pytest.raises(AttributeError):
        populate_record(Segment, Row())


def test_a_stored_scan_is_copied_with_its_results(session):
    start = datetime.datetime(2024, 1, 2, 3, 4, 5)
    row = ScanRow(name="Scan 1", start_time=start, status=ScanStatus.COMPLETED,
                  type=ScanType(name="DATA ISSUES"), meta={"k": 1})
    segment = SegmentRow(name="all", business_rule="all", volume=10.0, volume_percent_total=1.0, metric_tag=":a:")
    row.segments = [segment]
    row.issues = [IssueRow(issue="gap", feature="f", metric="m", metric_value=0.1, measure="", measure_value=0.2,
                           lower_threshold=0.0, upper_threshold=1.0, value="", record="", segment=segment)]
    row.issuesaggregate = [AggregateRow(issue_name="gap", feature_count=1.0, segment_count=1.0,
                                        issues_tested_count=3.0, issues_found_count=1.0, metric="m", measure="",
                                        lower_threshold=0.0, upper_threshold=1.0)]
    session.add(row)
    session.commit()
    scan = Scan.from_record(row)
    assert (scan.name, scan.type, scan.status, scan.meta, scan.end_time) == (
        "Scan 1", "DATA ISSUES", ScanStatus.COMPLETED, {"k": 1}, None)
    assert scan.segments == [Segment("all", "all", 10.0, 1.0, ":a:")]
    assert scan.issues == [Issue("gap", "f", "m", 0.1, "", 0.2, 0.0, 1.0, "", "")]
    assert scan.aggregates == [Aggregate("gap", 1.0, 1.0, 3.0, 1.0, "m", "", 0.0, 1.0)]
    with pytest.raises(AttributeError):
        Scan.from_record(ScanRow(name="untyped"))
