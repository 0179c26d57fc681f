"""The snapshot scans served by the identify pipelines, end to end on the
bundled sample data: bias sources (clustered and tree-found groups), feature
leakage, and the target-leakage comparison of two datasets."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets.builders import BiasDatasetBuilder
from zorq_quorvel.core.db.models import Scan, ScanStatus
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.utils import load_sample

pytestmark = pytest.mark.filterwarnings("ignore")


def sample(rows=2500, leak=True, seed=0):
    """The sample with text columns as integer codes and, when asked, a
    feature `leak` planted to stand in for the target."""
    frame = load_sample("adult").head(rows).copy()
    for column in frame.columns[frame.dtypes == object]:
        frame[column] = pd.factorize(frame[column], sort=True)[0]
    noise = np.random.default_rng(seed).normal(scale=0.05, size=rows)
    frame["leak"] = frame["income"] * 3.0 + noise if leak else noise
    return BiasDatasetBuilder.from_dataframe(frame, target_feature="income", protected_feature="sex").build()


@pytest.fixture
def snapshot(session):
    params = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    project = Project("identify scans")
    return project.snapshots.create(name="sample", dataset=sample(), comparison_dataset=sample(leak=False, seed=1),
                                    model=None, bias_params=params)


def stored(session, snapshot):
    session.expire_all()
    return session.query(Scan).filter_by(snapshot_id=snapshot.id).all()


def test_leakage_scan_reports_the_planted_feature_only(session, snapshot):
    segments, issues, aggregates = snapshot.scan_leakage(leakage_threshold=0.9)
    assert list(issues["feature"]) == ["leak"] and list(issues["name"]) == ["target_leakage_issue"]
    assert set(aggregates["name"]) == {"target_leakage_issue", "demographic_leakage_issue"}
    assert len(segments) == 1
    (scan,) = stored(session, snapshot)
    assert scan.type.name == "LEAKAGE SOURCES" and scan.status == ScanStatus.COMPLETED
    assert len(scan.issues) == 1


def test_target_leakage_comparison_keeps_what_leaks_in_the_base_only(session, snapshot):
    segments, issues, aggregates = snapshot.scan_target_leakage_comparison(leakage_threshold=0.9,
                                                                           minimum_segment_size=10)
    assert list(issues["feature"]) == ["leak"]
    assert list(issues["name"]) == ["target_leakage_comparison_issue"]
    (row,) = aggregates.to_dict("records")
    assert (row["name"], row["issues_found"], row["total_issues_tested"]) == ("target_leakage_comparison_issue", 1, 1)
    assert len(segments) == 1
    (scan,) = stored(session, snapshot)
    assert scan.status == ScanStatus.COMPLETED


@pytest.mark.parametrize("automatic", [False, True])
def test_bias_source_scan_runs_as_a_debias_phase(session, snapshot, automatic):
    segments, issues, aggregates = snapshot.scan_bias_sources(auto=automatic, nr_groups=3)
    assert len(segments) >= 2 and len(aggregates) > 0
    assert set(issues["name"]) <= set(aggregates["name"])
    (scan,) = stored(session, snapshot)
    assert scan.type.name == "BIAS SOURCES" and scan.status == ScanStatus.COMPLETED
    assert len(scan.issues) == len(issues)


TEXT_FEATURES = ["workclass", "education", "marital_status", "occupation", "relationship", "race", "native_region"]


@pytest.mark.parametrize("scan", ["scan_leakage", "scan_target_leakage_comparison", "scan_bias_sources"])
def test_scans_that_cluster_name_the_sample_text_columns(session, capfd, scan):
    # the bundled sample as it comes: k-means takes the features unencoded
    raw = BiasDatasetBuilder.from_dataframe(load_sample("adult").head(1000), target_feature="income",
                                            protected_feature="sex").build()
    params = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=1,
                        negative_outcome_label=0)
    snapshot = Project("text columns").snapshots.create(name="raw", dataset=raw, comparison_dataset=raw,
                                                        model=None, bias_params=params)
    capfd.readouterr()
    with pytest.raises(ValueError, match="k-means") as raised:
        getattr(snapshot, scan)()
    message = str(raised.value)
    named = [column for column in raw.feature_names if repr(column) in message]
    assert named == TEXT_FEATURES and "Encode them as numbers" in message
    assert capfd.readouterr().out == ""
    (row,) = stored(session, snapshot)
    assert row.status == ScanStatus.FAILED and "'workclass'" in row.log


def breast_cancer_with_leak():
    """scikit-learn's breast-cancer table (569 rows) with `leak`, the target
    plus a little noise, and a protected group made of the mean texture."""
    from sklearn.datasets import load_breast_cancer

    frame = load_breast_cancer(as_frame=True).frame.sample(frac=1, random_state=1).reset_index(drop=True)
    frame = frame[["mean radius", "mean texture", "mean smoothness", "target"]].copy()
    frame["group"] = (frame["mean texture"] > frame["mean texture"].median()).astype(int)
    frame["leak"] = frame["target"] + np.random.default_rng(0).normal(scale=0.05, size=len(frame))
    return BiasDatasetBuilder.from_dataframe(frame, target_feature="target", protected_feature="group").build()


def test_leakage_scan_finds_the_planted_feature_below_a_thousand_rows(session):
    params = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    dataset = breast_cancer_with_leak()
    snapshot = Project("small leakage").snapshots.create(name="bc", dataset=dataset, comparison_dataset=dataset,
                                                         model=None, bias_params=params)
    _, issues, _ = snapshot.scan_leakage(leakage_threshold=0.9)
    assert list(issues["feature"]) == ["leak"] and list(issues["name"]) == ["target_leakage_issue"]


def test_a_leakage_step_that_judges_no_group_says_so(caplog):
    import logging

    from zorq_quorvel.core.pipelines.identify_pipeline import IdentifyLeakagePipeline

    pipeline = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], issue_threshold=0.9)
    pipeline.store.dataset = breast_cancer_with_leak()
    with caplog.at_level(logging.WARNING):
        pipeline.run()
    assert pipeline.issues == []
    assert "TargetLeakageStep judged no feature: its largest group holds" in caplog.text
    assert "fewer than group_threshold (1000)" in caplog.text
