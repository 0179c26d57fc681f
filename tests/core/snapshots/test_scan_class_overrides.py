"""The snapshot's scan methods run the scan classes' own scan and execute,
and honour a scan or execute put in their place; a subclass of a scan class
that overrides execute is the one its scan runs, and one that does not runs
the class's own execute, keyword warning and configuration included."""
import pytest
from sklearn.datasets import load_breast_cancer

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots.snapshot_scans import DriftMetricScan, OutlierScan

sqlite_only = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def dataset():
    frame = load_breast_cancer(as_frame=True).frame
    return SimpleDatasetBuilder.dataset(features=frame[list(frame.columns[:3]) + ["target"]], label="target")


@pytest.fixture
def snapshot(session):
    return Project("overrides").snapshots.create(name="s", dataset=dataset(), comparison_dataset=dataset(),
                                                 model=None)


@sqlite_only
def test_the_snapshot_method_runs_a_replaced_execute_with_its_arguments(snapshot, monkeypatch):
    own = DriftMetricScan.__dict__["execute"].__func__
    calls = []

    def execute(cls, **kwargs):
        calls.append((cls, sorted(kwargs)))
        return own(cls, **kwargs)

    monkeypatch.setattr(DriftMetricScan, "execute", classmethod(execute))
    segments, issues, aggregates = snapshot.scan_drift_metrics(drift_measures=["psi"])
    assert calls == [(DriftMetricScan, ["drift_measures", "features", "ignore_lower_threshold",
                                        "ignore_upper_threshold", "issue_storage_limit", "sample_rows", "snapshot",
                                        "thresholds"])]
    assert len(aggregates) > 0


@sqlite_only
def test_the_snapshot_method_runs_a_replaced_scan(snapshot, monkeypatch):
    calls = []
    own = DriftMetricScan.scan.__func__

    def scan(cls, snapshot, **kwargs):
        calls.append(sorted(kwargs))
        return own(cls, snapshot, **kwargs)

    monkeypatch.setattr(DriftMetricScan, "scan", classmethod(scan))
    snapshot.scan_drift_metrics(drift_measures=["psi"])
    assert calls == [["drift_measures", "features", "ignore_lower_threshold", "ignore_upper_threshold",
                      "issue_storage_limit", "sample_rows", "thresholds"]]


@sqlite_only
def test_a_subclass_that_overrides_execute_is_run_by_its_scan(snapshot):
    class Counting(DriftMetricScan):
        calls = 0

        @classmethod
        def execute(cls, **kwargs):
            cls.calls += 1
            return super().execute(**kwargs)

    segments, issues, aggregates = Counting.scan(snapshot, drift_measures=["psi"])
    assert Counting.calls == 1 and len(aggregates) > 0


@sqlite_only
def test_a_subclass_that_keeps_execute_runs_the_classes_own_checks(snapshot):
    class KeptDrift(DriftMetricScan):
        pass

    class KeptOutliers(OutlierScan):
        pass

    with pytest.raises(ValueError, match=r"^KeptDrift\.scan\(\): features names a column that the dataset does not "
                                         r"hold: 'nope'\."):
        KeptDrift.scan(snapshot, features=["nope"])
    with pytest.warns(UserWarning) as caught:
        KeptOutliers.scan(snapshot, treshold=0.1)
    assert [str(warning.message) for warning in caught if "nothing uses" in str(warning.message)] == [
        "KeptOutliers.scan() ignored a keyword argument that nothing uses: 'treshold' (did you mean 'threshold'?); "
        "the keywords it reads are: features, snapshot, threshold."]
