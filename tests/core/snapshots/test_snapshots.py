"""Snapshots: creation and storage, identity, the manager's look-ups, the scan
operations and the record of every scan in the store."""
import dataclasses

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.pipelines as pipelines_package
from zorq_quorvel.core import config
from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.db import events
from zorq_quorvel.core.db.models import Data, Model as ModelRecord, Scan, ScanStatus, Segment as SegmentRow
from zorq_quorvel.core.db.models import Snapshot as SnapshotRecord, Project as ProjectRecord, User
from zorq_quorvel.core.issues import Issue, IssueAggregate, SegmentBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import Snapshot, SnapshotManager, SnapshotScanType
from zorq_quorvel.core.snapshots.snapshots import output_to_dataframe


def frame(rows=600, seed=0, shift=0.0):
    rng = np.random.RandomState(seed)
    data = pd.DataFrame({"a": rng.normal(shift, 1, rows), "b": rng.normal(size=rows), "c": rng.normal(size=rows)})
    data["y"] = (data["a"] + 0.5 * rng.normal(size=rows) > shift).astype(int)
    return data


def dataset(data, name="base"):
    return SimpleDatasetBuilder.dataset(features=data, label="y", name=name)


@pytest.fixture
def project(session):
    return Project("snapshots")


@pytest.fixture
def snapshot(project):
    return project.snapshots.create(name="first", dataset=dataset(frame()), model=DefaultLogisticRegression(),
                                    comparison_dataset=dataset(frame(seed=1, shift=1.5), "shifted"))


def scans_of(session, snap):
    session.expire_all()
    return session.query(Scan).filter_by(snapshot_id=snap.id).order_by(Scan.name).all()


def test_a_created_snapshot_is_stored_with_its_data_and_model(session, project, snapshot):
    row = session.get(SnapshotRecord, snapshot.id)
    assert (row.name, row.project_id, row.significant_features) == ("first", project.id, "")
    assert (row.data.name, row.comparison_data.name) == ("base", "shifted")
    assert (row.model.architecture, row.model.label) == ("LogisticRegression", snapshot.model.model_label)
    second = project.snapshots.create(name="second", dataset=snapshot.dataset, model=snapshot.model,
                                      significant_features=["a", "b"])
    assert session.query(Data).count() == 2 and session.query(ModelRecord).count() == 1
    assert session.get(SnapshotRecord, second.id).significant_features == "a,b"


def test_a_comparison_dataset_equal_to_the_dataset_shares_its_record(session, project):
    data = frame()
    snap = project.snapshots.create(name="twice", dataset=dataset(data), model=None,
                                    comparison_dataset=dataset(data))
    row = session.get(SnapshotRecord, snap.id)
    assert row.data is row.comparison_data and session.query(Data).count() == 1
    assert row.model is None
    assert project.snapshots.get_by_id(snap.id) == snap


def test_identity_and_rebuilding(session, project, snapshot):
    rebuilt = project.snapshots.get_by_id(snapshot.id)
    assert rebuilt == snapshot and hash(rebuilt) == hash(snapshot.id)
    assert rebuilt.dataset is None and rebuilt.significant_features == []
    assert snapshot != snapshot.id
    loose = Snapshot.from_json({"id": "k", "name": "n", "stage": "s", "status": "t", "significant_features": "a,b",
                                "pipeline_id": None, "run_id": None}, project)
    assert loose.significant_features == ["a", "b"] and loose.stage == "s"
    assert Snapshot.from_json({"id": "k", "name": "n", "stage": 0, "status": 0, "significant_features": "",
                               "pipeline_id": None, "run_id": None}, project).significant_features == []
    assert project.snapshots.get_by_id("missing") is None


def test_look_ups_stay_within_the_project(session, project, snapshot):
    other = Project("other")
    foreign = other.snapshots.create(name="first", dataset=snapshot.dataset, model=None)
    assert project.snapshots.get_by_name("first").id == snapshot.id
    assert other.snapshots.get_by_name("first").id == foreign.id
    assert project.snapshots.get_by_name("none") is None
    assert [s.id for s in other.snapshots.get_all()] == [foreign.id]
    assert Project("empty").snapshots.get_all() == []


def test_pipeline_details_fill_the_identifiers(session, project):
    with config.zorq_pipeline_details("nightly", "run-7"):
        inside = project.snapshots.create(name="in", dataset=dataset(frame()), model=None)
        given = project.snapshots.create(name="given", dataset=dataset(frame()), model=None, pipeline_id="mine")
    outside = project.snapshots.create(name="out", dataset=dataset(frame()), model=None)
    assert (inside.pipeline_id, inside.run_id) == ("nightly", "run-7")
    assert (given.pipeline_id, given.run_id) == ("mine", "run-7")
    assert (outside.pipeline_id, outside.run_id) == (None, None)
    with pytest.raises(TypeError):
        project.snapshots.create(name="x", dataset=dataset(frame()), model=None, run_id="r")


def test_significant_features_are_ranked_at_creation(session, project):
    wide = frame()
    for extra in range(22):
        wide[f"noise{extra}"] = np.random.RandomState(100 + extra).normal(size=len(wide))
    snap = project.snapshots.create(name="ranked", dataset=dataset(wide), model=DefaultLogisticRegression(),
                                    enable_significance_calculation=True)
    assert len(snap.significant_features) == 20 and snap.significant_features[0] == "a"
    assert session.get(SnapshotRecord, snap.id).significant_features.startswith("a,")


def test_scan_classes_record_their_scans(session, snapshot):
    segments, issues, aggregates = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (0.99, 1.0)})
    assert "accuracy_below_threshold" in set(issues["name"])
    _, drift, _ = snapshot.scan_drift_metrics(drift_measures=["psi"])
    assert "a" in set(drift["feature"])
    snapshot.scan_missing_data()
    stored = snapshot.get_all_scans()
    assert sorted(scan.name for scan in stored) == ["Scan 1", "Scan 2", "Scan 3"]
    assert all(scan.status == ScanStatus.COMPLETED and scan.end_time is not None for scan in stored)
    first = next(scan for scan in stored if scan.name == "Scan 1")
    assert first.type == "ACCURACY METRICS"
    assert "accuracy_below_threshold" in {issue.issue for issue in first.issues}


def test_configuration_fills_left_out_arguments(session, snapshot, tmp_path):
    document = tmp_path / "config.json"
    document.write_text('{"scan_bias_metrics": {"thresholds": {"x": [0, 1]}}, "scan_outliers": {"threshold": 50.0}}')
    # thresholds has a default: what stops this call is the missing bias parameters
    with pytest.raises(ValueError, match="no bias paramaters"):
        snapshot.scan_bias_metrics()
    with config.zorq_config(str(document)):
        _, issues, _ = snapshot.scan_outliers()
        assert len(issues) == 0
        _, issues, _ = snapshot.scan_outliers(threshold=0.5)
        assert len(issues) > 0
    stored = [scan for scan in scans_of(session, snapshot) if "scan_outliers" in scan.config.config]
    assert stored[0].config.config["scan_outliers"]["threshold"] == 50.0


def test_checks_come_before_the_missing_analysis(session, project, snapshot):
    bare = project.snapshots.create(name="bare", dataset=dataset(frame()), model=None)
    with pytest.raises(ValueError, match="no model and the dataset has no predictions"):
        bare.scan_accuracy_metrics_rca()
    with pytest.raises(ValueError, match=r"\(class .*SimplePandasDataset'>\) does not contain"):
        snapshot.scan_leakage()
    with pytest.raises(ValueError, match="requires two datasets"):
        bare.scan_target_leakage_comparison()
    with pytest.raises(ValueError, match='Unable to find continuous/continuous correlation measure "nope"'):
        snapshot.scan_target_leakage_comparison(continuous_continuous_measure="nope")
    with pytest.raises(ValueError, match="does not have two datasets"):
        bare.scan_concept_drift_metrics_rca()
    assert scans_of(session, snapshot) == []


# ------------------------------------------------------------ pipeline scans


def segment(name, rule, parent=None):
    built = SegmentBuilder().reset().add_name(name).add_business_rule(rule).add_mask([True, False]).build()
    return dataclasses.replace(built, raw_business_rule=rule, parent_segment_business_rule=parent,
                               total_number_of_samples=2)


class FakeRca(Pipeline):
    """A root-cause pipeline reporting two linked segments and an issue."""

    received = {}
    fail_with = None
    computed = None

    def __init__(self, **kwargs):
        FakeRca.received = kwargs
        super().__init__(name="fake", steps=[], issue_storage_limit=kwargs.get("issue_storage_limit", 10000))

    def init_steps(self):
        pass

    def run(self):
        super().run()
        if FakeRca.fail_with is not None:
            raise FakeRca.fail_with
        self.add_segment(segment("all", "all"))
        self.add_segment(segment("old", "age > 40", parent="all"))
        self.add_issue(Issue(name="low", feature="age", segment="old", threshold=(0.5, 1.0), metric_value=0.2))
        aggregate = IssueAggregate(name="low")
        self.add_aggregate_issue(aggregate)
        if FakeRca.computed is not None:
            self.store.computed_metrics = {self.name: FakeRca.computed}


@pytest.fixture
def fake_rca(monkeypatch):
    monkeypatch.setattr(pipelines_package, "IdentifyAccuracyMetricIssuesRCA", FakeRca, raising=False)
    monkeypatch.setattr(FakeRca, "fail_with", None)
    monkeypatch.setattr(FakeRca, "computed", None)
    return FakeRca


def test_a_pipeline_scan_stores_its_results_with_parent_segments(session, snapshot, fake_rca):
    segments, issues, aggregates = snapshot.scan_accuracy_metrics_rca(minimum_segment_size=50)
    assert list(issues["name"]) == ["low"] and len(segments) == 2 and len(aggregates) == 1
    assert fake_rca.received["min_segment_size"] == 50
    assert fake_rca.received["bias_params"].positive_outcome_label == 1
    (scan,) = scans_of(session, snapshot)
    assert (scan.status, scan.type.name, scan.name) == (ScanStatus.COMPLETED, "ACCURACY METRICS RCA", "Scan 1")
    rows = {row.name: row for row in scan.segments}
    assert rows["old"].parent is rows["all"] and rows["all"].parent is None
    assert scan.issues[0].segment is rows["old"]
    assert scan.config.config["scan_accuracy_metrics_rca"]["minimum_segment_size"] == 50


def test_a_failing_pipeline_marks_the_scan_failed_with_its_error(session, snapshot, fake_rca):
    fake_rca.fail_with = RuntimeError("the tree could not grow")
    with pytest.raises(RuntimeError, match="could not grow"):
        snapshot.scan_accuracy_metrics_rca()
    (scan,) = scans_of(session, snapshot)
    assert scan.status == ScanStatus.FAILED and scan.end_time is not None
    assert "the tree could not grow" in scan.log
    assert scan.segments == [] and scan.issues == []


def test_a_handler_failing_part_way_leaves_no_rows(session, snapshot, fake_rca):
    fake_rca.computed = [{"good": 0.3}, {"bad": "text"}]
    with pytest.raises(ValueError, match="Metric bad has unknown value: 'text'"):
        snapshot.scan_accuracy_metrics_rca()
    (scan,) = scans_of(session, snapshot)
    assert scan.status == ScanStatus.FAILED and "Metric bad" in scan.log
    assert session.query(SegmentRow).count() == 0 and scan.metrics == []
    assert not session.new and not session.dirty


def test_a_user_without_rights_is_refused_before_the_scan_starts(session, snapshot, fake_rca):
    stranger = User(username="someone-else")
    session.add(stranger)
    session.commit()
    session.get(ProjectRecord, snapshot.project.id).owner_id = stranger.id
    session.commit()
    with pytest.raises(PermissionError, match="may not run pipelines of the project 'snapshots'"):
        snapshot.scan_accuracy_metrics_rca()
    assert scans_of(session, snapshot) == []


def test_scan_numbers_count_every_earlier_scan(session, snapshot, fake_rca):
    fake_rca.fail_with = RuntimeError("no")
    with pytest.raises(RuntimeError):
        snapshot.scan_accuracy_metrics_rca()
    fake_rca.fail_with = None
    snapshot.scan_sparsity()
    snapshot.scan_accuracy_metrics_rca()
    assert [scan.name for scan in scans_of(session, snapshot)] == ["Scan 1", "Scan 2", "Scan 3"]
    assert [scan.status for scan in scan_list(snapshot)] == [ScanStatus.FAILED, ScanStatus.COMPLETED,
                                                            ScanStatus.COMPLETED]


def scan_list(snap):
    return sorted(snap.get_all_scans(), key=lambda scan: scan.name)


def test_output_to_dataframe_and_the_scan_kinds():
    segments, issues, aggregates = output_to_dataframe(([], [], [], "ignored"))
    assert segments.empty and issues.empty and aggregates.empty
    assert SnapshotScanType.LEAKAGE_SOURCES.value == "LEAKAGE SOURCES"
    assert isinstance(SnapshotManager(None), SnapshotManager)
