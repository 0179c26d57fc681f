"""The scan operations that run analysis pipelines themselves, with stand-in
pipelines in place of the analyses: what each operation checks, builds,
runs, records and returns."""
import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.pipelines as pipelines_package
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from zorq_quorvel.core.db.models import Scan, ScanStatus
from zorq_quorvel.core.issues import Issue
from zorq_quorvel.core.pipelines.pipeline import Pipeline
from zorq_quorvel.core.projects import Project


def frame(rows=500, seed=0):
    rng = np.random.RandomState(seed)
    data = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows)})
    data["y"] = (data["a"] > 0).astype(int)
    return data


class StandIn(Pipeline):
    """Keeps its keywords and reports the issues given to its class."""

    built = []
    issues_by_run = []

    def __init__(self, *args, **kwargs):
        self.arguments = kwargs
        self.positional = args
        type(self).built.append(self)
        super().__init__(name=f"{type(self).__name__}{len(type(self).built)}", steps=[])

    def init_steps(self):
        pass

    def run(self):
        super().run()
        # a debias pipeline runs the pipelines it was given as its steps
        for phase in self.arguments.get("steps") or [self.arguments.get("identify_pipeline")]:
            if phase is not None:
                phase.run()
        position = type(self).built.index(self)
        for feature in (type(self).issues_by_run[position] if position < len(type(self).issues_by_run) else []):
            self.add_issue(Issue(name="leak", feature=feature, segment="all", threshold=(0.0, 0.9)))


def stand_in(monkeypatch, name, issues_by_run=()):
    cls = type(name, (StandIn,), {"built": [], "issues_by_run": list(issues_by_run)})
    monkeypatch.setattr(pipelines_package, name, cls, raising=False)
    return cls


@pytest.fixture
def project(session):
    return Project("pipelines")


@pytest.fixture
def snapshot(project):
    return project.snapshots.create(name="s", dataset=SimpleDatasetBuilder.dataset(features=frame(), label="y"),
                                    model=None, comparison_dataset=SimpleDatasetBuilder.dataset(
                                        features=frame(seed=1), label="y"), significant_features=["b", "a"])


@pytest.fixture
def bias_snapshot(project):
    data = frame()
    data["sex"] = np.where(np.arange(len(data)) % 2, "m", "f")
    dataset = BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="sex").build()
    return project.snapshots.create(name="bias", dataset=dataset, model=None,
                                    bias_params=BiasParams(protected="sex", privileged="m", unprivileged="f",
                                                           positive_outcome_label=1, negative_outcome_label=0))


def stored(session, snap):
    session.expire_all()
    return session.query(Scan).filter_by(snapshot_id=snap.id).order_by(Scan.name).all()


def test_drift_root_cause_selects_measures_and_features(session, snapshot, monkeypatch):
    feature = stand_in(monkeypatch, "IdentifyFeatureDriftIssuesRCA")
    snapshot.scan_drift_metrics_rca(drift_measures=["psi"], number_of_bins=3)
    arguments = feature.built[0].arguments
    assert [m.__name__ for m in arguments["drift_measures"]] == ["psi"]
    assert arguments["features"] == ["b", "a"] and arguments["number_of_bins"] == 3
    assert (arguments["threshold_lower"], arguments["threshold_upper"]) == (0.0, 0.2)
    snapshot.scan_drift_metrics_rca(drift_measures=[], features=["a"])
    assert len(feature.built[1].arguments["drift_measures"]) >= 3 and feature.built[1].arguments["features"] == ["a"]
    with pytest.raises(ValueError, match="drift_measures names a drift measure that does not exist"):
        snapshot.scan_drift_metrics_rca(drift_measures=["no_such_measure"])
    target = stand_in(monkeypatch, "IdentifyTargetDriftIssuesRCA")
    snapshot.scan_target_drift_metrics_rca()
    assert "features" not in target.built[0].arguments
    scans = stored(session, snapshot)
    assert [(s.type.name, s.status) for s in scans] == [("DRIFT METRICS RCA", ScanStatus.COMPLETED)] * 2 + [
        ("DRIFT METRICS RCA", ScanStatus.FAILED), ("DRIFT METRICS RCA", ScanStatus.COMPLETED)]
    assert "'no_such_measure'" in scans[2].log
    with pytest.raises(TypeError):
        snapshot.scan_target_drift_metrics_rca(extra_option=1)


def test_leakage_comparison_reports_what_leaks_in_the_base_only(session, snapshot, monkeypatch):
    leakage = stand_in(monkeypatch, "IdentifyTargetLeakagePipeline", [["a", "b", "c"], ["b", "d"]])
    _, issues, aggregates = snapshot.scan_target_leakage_comparison(leakage_threshold=0.8)
    assert list(issues["feature"]) == ["a", "c"]
    assert set(issues["name"]) == {"target_leakage_comparison_issue"}
    (aggregate,) = aggregates.to_dict("records")
    assert (aggregate["issues_found"], aggregate["total_issues_tested"], aggregate["threshold"]) == (2, 3, (0.0, 0.8))
    base, comparison = leakage.built
    assert base.store.dataset is snapshot.dataset and comparison.store.dataset is snapshot.comparison_dataset
    assert base.arguments["group_threshold"] == pytest.approx(snapshot.dataset.number_of_training_samples * 0.02)
    assert base.arguments["cont_cont_measure"].__name__ == "pearsons"
    (scan,) = stored(session, snapshot)
    assert scan.type.name == "LEAKAGE SOURCES" and sorted(i.issue for i in scan.issues) == ["leak"] * 5


def test_leakage_and_bias_sources_run_their_pipelines_in_order(session, bias_snapshot, monkeypatch):
    data = stand_in(monkeypatch, "DataPipeline")
    identify = stand_in(monkeypatch, "IdentifyLeakagePipeline", [["a"]])
    debias = stand_in(monkeypatch, "DebiasPipeline")
    _, issues, _ = bias_snapshot.scan_leakage(leakage_threshold=0.5)
    assert list(issues["feature"]) == ["a"]
    assert identify.built[0].arguments["issue_threshold"] == 0.5
    assert debias.built[0].positional == (data.built[0],) and debias.built[0].arguments["steps"] == [identify.built[0]]
    assert [m.__name__ for m in data.built[0].arguments["metrics"]] == ["accuracy", "equal_opportunity"]
    stand_in(monkeypatch, "IdentifyBiasSources")
    with pytest.raises(ValueError, match='Unable to find continuous/continuous correlation  measure "nope"'):
        bias_snapshot.scan_bias_sources(continuous_continuous_measure="nope")
    assert len(data.built) == 2  # the data pipeline ran before the measures were looked up
    automatic = stand_in(monkeypatch, "IdentifyBiasSourcesAuto")
    bias_snapshot.scan_bias_sources(auto=True, nr_groups=5, minimum_segment_size=0)
    assert "nr_groups" not in automatic.built[0].arguments and automatic.built[0].arguments["min_cluster_size"] == 0
    scans = stored(session, bias_snapshot)
    assert [(s.type.name, s.status) for s in scans] == [("LEAKAGE SOURCES", ScanStatus.COMPLETED),
                                                        ("BIAS SOURCES", ScanStatus.FAILED),
                                                        ("BIAS SOURCES", ScanStatus.COMPLETED)]


def test_data_issues_choose_their_pipeline_by_the_datasets(session, project, snapshot, monkeypatch):
    pair = stand_in(monkeypatch, "IdentifyDataIssuesPipeline")
    solo = stand_in(monkeypatch, "IdentifySoloDatasetIssuesPipeline")
    snapshot.scan_data_issues(orderings=[("a", "b")])
    assert pair.built[0].arguments["datasets"] == [snapshot.dataset, snapshot.comparison_dataset]
    single = project.snapshots.create(name="one", dataset=snapshot.dataset, model=None)
    single.scan_data_issues(orderings=[("a", "b")])
    assert solo.built[0].arguments["orderings"] == [("a", "b")]
    (scan,) = stored(session, single)
    assert (scan.type.name, scan.status, scan.name) == ("DATA ISSUES", ScanStatus.COMPLETED, "Scan 1")
    assert scan.config.config["scan_data_issues"]["orderings"] == [["a", "b"]]


def test_the_recommender_scan_is_recorded_like_a_pipeline_scan(session, project, monkeypatch):
    import sys
    import types

    from zorq_quorvel.core.snapshots import RecommenderSnapshotManager

    module = types.ModuleType("zorq_quorvel.core.pipelines.recommender_pipelines")
    module.RecommenderAccuracyMetricsScanPipeline = type("RecommenderAccuracyMetricsScanPipeline", (StandIn,),
                                                         {"built": [], "issues_by_run": [["user"]]})
    monkeypatch.setitem(sys.modules, module.__name__, module)
    monkeypatch.setattr(pipelines_package, "recommender_pipelines", module, raising=False)
    dataset = types.SimpleNamespace(user_identifier="user_id")
    snap = RecommenderSnapshotManager(project).create(name="r", dataset=dataset)
    _, issues, _ = snap.scan_accuracy_metrics(ignore_upper_threshold=True)
    built = module.RecommenderAccuracyMetricsScanPipeline.built[0]
    assert built.arguments["index_col"] == "user_id"
    assert built.arguments["metric_kwargs"] == {"ignore_upper_threshold": True}
    assert list(issues["feature"]) == ["user"]
    session.expire_all()
    (scan,) = session.query(Scan).all()  # a typed snapshot has no stored row, so no snapshot key
    assert (scan.type.name, scan.status) == ("RECOMMENDER METRICS", ScanStatus.COMPLETED)


def test_profiles_are_recorded_on_request(session, project):
    from zorq_quorvel.core.db.models import DataFeatureProfile

    project.snapshots.create(name="plain", dataset=SimpleDatasetBuilder.dataset(features=frame(), label="y"),
                             model=None)
    assert session.query(DataFeatureProfile).count() == 0
    project.snapshots.create(name="profiled", dataset=SimpleDatasetBuilder.dataset(features=frame(), label="y"),
                             model=None, generate_data_profiles=True)
    assert session.query(DataFeatureProfile).count() > 0
