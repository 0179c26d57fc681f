"""Persisting the results of one scan (10,000 issues on 200 segments, with
aggregates and metrics) into the core store on a SQLite file: the store's
one-transaction bulk write against the same rows added one by one through the
ORM (one flush per row, one commit), and against ORM objects added at once."""
import os
import tempfile

N_ISSUES = 10_000
N_SEGMENTS = 200


def results():
    segments = [
        {"name": f"segment {i}", "business_rule": f"age > {i}", "volume": 100.0 + i, "volume_percent_total": 0.01, "metric_tag": ":accuracy:"}
        for i in range(N_SEGMENTS)
    ]
    issues = [
        {
            "issue": "accuracy_below_threshold", "feature": f"f{i % 30}", "metric": "accuracy", "metric_value": 0.25,
            "measure": "", "measure_value": None, "lower_threshold": 0.5, "upper_threshold": 1.0,
            "value": "0.25", "record": "", "segment": f"segment {i % N_SEGMENTS}",
        }
        for i in range(N_ISSUES)
    ]
    aggregates = [{"issue_name": "accuracy_below_threshold", "feature_count": 30.0, "issues_found_count": float(N_ISSUES), "params": [f"f{i}" for i in range(30)]}]
    metrics = [{"name": "accuracy", "value": 0.25}]
    return segments, issues, aggregates, metrics


def run(best_of, report):
    os.environ.setdefault("XDG_DATA_HOME", tempfile.mkdtemp(prefix="zq-bench-"))
    from zorq_quorvel.core.db.models import Issue, IssueAggregate, Metric, Scan, ScanStatus, Segment
    from zorq_quorvel.core.db.models import session as session_module
    from zorq_quorvel.core.db.models.scan import store_scan_results

    folder = tempfile.mkdtemp(prefix="zq-bench-store-")
    session_module._dsn = "sqlite:///" + os.path.join(folder, "core.db")
    session = session_module.get_session()
    segments, issues, aggregates, metrics = results()

    def bulk():
        store_scan_results(session, Scan(name="bulk", status=ScanStatus.COMPLETED), segments=segments, issues=issues,
                           aggregates=aggregates, metrics=metrics, config={"thresholds": [0.5, 1.0]})

    def orm_objects(scan):
        by_name = {}
        for mapping in segments:
            row = Segment(scan=scan, **mapping)
            by_name.setdefault(mapping["name"], row)
            yield row
        for mapping in issues:
            fields = {k: v for k, v in mapping.items() if k != "segment"}
            yield Issue(scan=scan, segment=by_name[mapping["segment"]], **fields)
        for mapping in aggregates:
            yield IssueAggregate(scan=scan, **mapping)
        for mapping in metrics:
            yield Metric(scan=scan, **mapping)

    def row_by_row():
        scan = Scan(name="rows", status=ScanStatus.COMPLETED)
        session.add(scan)
        for row in orm_objects(scan):
            session.add(row)
            session.flush()
        session.commit()

    def orm_add_all():
        scan = Scan(name="add_all", status=ScanStatus.COMPLETED)
        session.add_all([scan, *orm_objects(scan)])
        session.commit()

    # the scan-class handler: 10,000 issue records of a scan result
    import collections
    import enum

    import numpy as np

    from zorq_quorvel.core.db import handlers
    from zorq_quorvel.core.issues import Issue as IssueRecord
    from zorq_quorvel.core.issues import Segment as SegmentRecord

    ScanResult = collections.namedtuple("ScanResult", ["segments", "issues", "aggregate_issues", "metrics"])
    Kind = enum.Enum("Kind", {"ACCURACY_METRICS": "ACCURACY METRICS"})
    mask = np.ones(1000, bool)
    segment_records = [SegmentRecord(name=f"segment {i}", business_rule=f"age > {i}", mask=mask, tags={"accuracy"}, total_number_of_samples=1000) for i in range(N_SEGMENTS)]
    issue_records = [
        IssueRecord(name="accuracy", feature=f"f{i % 30}", segment=f"segment {i % N_SEGMENTS}", metric="accuracy", metric_value=0.25, threshold=(0.5, 1.0), value=0.25)
        for i in range(N_ISSUES)
    ]
    result = ScanResult(segment_records, issue_records, [], {"accuracy": 0.25})

    class SnapshotStandIn:
        id = "snapshot"

    def handler_path():
        reference = {}
        handlers.scan_started(SnapshotStandIn(), reference, Kind.ACCURACY_METRICS)
        handlers.scan_execution_finished(None, reference["scan"], result, None)

    def handler_row_by_row():
        scan = Scan(name="rows", status=ScanStatus.COMPLETED)
        session.add(scan)
        rows = []
        for record in segment_records:
            row = Segment(scan=scan, name=str(record.name), business_rule=str(record.business_rule), volume=record.volume,
                          volume_percent_total=record.volume_percent_total, metric_tag=":" + ":".join(record.tags) + ":")
            rows.append(row)
            session.add(row)
            session.flush()
        for record in issue_records:
            segment = next((row for row in rows if str(row.name) == str(record.segment)), None)
            session.add(Issue(scan=scan, segment=segment, issue=str(record.name), feature=record.feature or "", metric="accuracy",
                              metric_value=record.metric_value, measure="", measure_value=record.measure_value,
                              lower_threshold=record.threshold[0], upper_threshold=record.threshold[1],
                              value=str(record.value), record=""))
            session.flush()
        session.add(Metric(scan=scan, name="accuracy", value=0.25))
        session.commit()

    ours_handler = best_of(handler_path, repeat=3)
    reference_handler = best_of(handler_row_by_row, repeat=2)
    report("scan_execution_finished, 10,000 issue records (vs ORM add + flush per row)", ours_handler, reference_handler)

    ours = best_of(bulk, repeat=3)
    reference = best_of(row_by_row, repeat=2)
    report("store_scan_results, 10,000 issues (vs ORM add + flush per row)", ours, reference)
    reference_batched = best_of(orm_add_all, repeat=3)
    report("store_scan_results, 10,000 issues (vs ORM add_all, one commit)", ours, reference_batched)
    session.remove()
    session_module.get_engine().dispose()
