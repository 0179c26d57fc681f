"""The bias-source and leakage scans of a snapshot, run end to end through the
real data and debias pipelines. The identify pipelines are small compositions
of the real catalogue steps made here, in place of the analyses' own classes."""
import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.pipelines as pipelines_package
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.db.models import Scan, ScanStatus
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetGroupLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    TargetLeakageStep,
)
from zorq_quorvel.core.projects import Project


class IdentifySources(Pipeline):
    """Groups by k-means, fits and ranks the groups, profiles them and reports
    the protected-attribute issues, with the debias run's model."""

    TYPE = "identify"
    built = []

    def __init__(self, nr_groups=None, group_def=None, train_model_segment=False, fit_metrics=None, min_cluster_size=1000,
                 issue_storage_limit=10000, **measures):
        self.random_seed = 4
        self.arguments = dict(nr_groups=nr_groups, group_def=group_def, min_cluster_size=min_cluster_size, **measures)
        steps = [
            GetGroupLabelStep(nr_groups=nr_groups, group_def=group_def),
            FitSegmentStep(None, fit_metrics=fit_metrics, train_model_segment=train_model_segment),
            RankBiasedSegmentsStep(),
            ProfilerStep(group_threshold=min_cluster_size),
            ProtectedStatsStep(group_threshold=min_cluster_size),
        ]
        type(self).built.append(self)
        super().__init__(steps=steps, issue_storage_limit=issue_storage_limit, record_to_db=False)

    def run(self):
        self.debias = self.parent  # kept, the registry holds pipelines weakly
        self.steps[1].model = self.debias.get_model()
        super().run()


class IdentifyLeakage(Pipeline):
    TYPE = "identify-leakage"

    def __init__(self, nr_groups=None, group_def=None, issue_threshold=0.9, issue_storage_limit=10000, **kwargs):
        self.random_seed = 4
        steps = [
            GetGroupLabelStep(nr_groups=nr_groups, group_def=group_def),
            TargetLeakageStep(issue_threshold=issue_threshold, group_threshold=1),
            DemographicLeakageStep(issue_threshold=issue_threshold, group_threshold=1),
        ]
        super().__init__(steps=steps, issue_storage_limit=issue_storage_limit, record_to_db=False)


@pytest.fixture
def bias_snapshot(session):
    rng = np.random.RandomState(3)
    rows = 600
    data = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows)})
    data["sex"] = (np.arange(rows) % 2).astype(int)
    # the target leaks through `leak`, and the unprivileged rows get fewer positives
    data["y"] = ((data["a"] + 0.8 * data["sex"] + 0.3 * rng.normal(size=rows)) > 0.4).astype(int)
    data["leak"] = data["y"] * 2.0 + 0.01 * rng.normal(size=rows)
    dataset = BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="sex").build()
    project = Project("bias scans")
    params = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    return project.snapshots.create(name="bias", dataset=dataset, model=None, bias_params=params)


def stored(session, snapshot):
    session.expire_all()
    return session.query(Scan).filter_by(snapshot_id=snapshot.id).order_by(Scan.name).all()


def test_bias_source_scan_runs_the_data_and_debias_pipelines(session, bias_snapshot, monkeypatch):
    IdentifySources.built = []
    monkeypatch.setattr(pipelines_package, "IdentifyBiasSources", IdentifySources, raising=False)
    segments, issues, aggregates = bias_snapshot.scan_bias_sources(nr_groups=4)
    (identify,) = IdentifySources.built
    assert identify.arguments["nr_groups"] == 4 and identify.arguments["group_def"] == ["unsupervised"]
    debias = identify.debias
    assert type(debias).__name__ == "DebiasPipeline" and identify.store is debias.store
    data = debias.data_pipeline
    assert type(data).__name__ == "DataPipeline" and data.get_model() is debias.get_model()
    assert set(data.get_metrics_for_pipeline()) == {data.name, debias.name}
    kpis = debias.get_kpis()
    assert kpis["nr_issues_tested"] == 6 * 4 and kpis["nr_pipelines_run"] == 0
    assert data.store.kpis["nr_pipelines_run"] == 1
    assert len(aggregates) > 0 and len(issues) == len(identify.get_issues_output())
    (scan,) = stored(session, bias_snapshot)
    assert scan.type.name == "BIAS SOURCES" and scan.status == ScanStatus.COMPLETED
    assert len(scan.issues) == len(issues)


def test_leakage_scan_reports_the_leaking_feature(session, bias_snapshot, monkeypatch):
    monkeypatch.setattr(pipelines_package, "IdentifyLeakagePipeline", IdentifyLeakage, raising=False)
    _, issues, aggregates = bias_snapshot.scan_leakage(leakage_threshold=0.9)
    assert set(issues["feature"]) == {"leak"} and set(issues["name"]) == {"target_leakage_issue"}
    assert set(aggregates["name"]) == {"target_leakage_issue", "demographic_leakage_issue"}
    (scan,) = stored(session, bias_snapshot)
    assert scan.type.name == "LEAKAGE SOURCES" and scan.status == ScanStatus.COMPLETED


@pytest.fixture
def sample_snapshot(session):
    """The bundled census-style sample (text columns) with the default logistic regression."""
    from zorq_quorvel.core.models import DefaultLogisticRegression
    from zorq_quorvel.core.utils import load_sample

    dataset = BiasDatasetBuilder.from_dataframe(load_sample("adult"), target_feature="income",
                                                protected_feature="sex").build()
    params = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=1,
                        negative_outcome_label=0)
    return Project("census sample").snapshots.create(name="sample", dataset=dataset, model=DefaultLogisticRegression(),
                                                     bias_params=params)


@pytest.mark.parametrize("scan, arguments", [
    ("scan_accuracy_metrics", {}),
])
def test_default_model_scans_the_sample_without_writing_to_stdout(session, sample_snapshot, capfd, scan, arguments):
    segments, issues, aggregates = getattr(sample_snapshot, scan)(**arguments)
    assert len(segments) > 0
    assert capfd.readouterr().out == ""
    (record,) = stored(session, sample_snapshot)
    assert record.status == ScanStatus.COMPLETED
