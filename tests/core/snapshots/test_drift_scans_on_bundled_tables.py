"""The drift scans of a snapshot on scikit-learn's breast-cancer table: the
segment "all" they report (and the store keeps) has the size of the data, as
the drift pipelines give it, and a comparison dataset that lacks a feature
or holds it, or the target, as text is said so by a warning and an issue
per column while the rest is compared."""
import logging

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.db.models import Scan
from zorq_quorvel.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline
from zorq_quorvel.core.projects import Project

pytestmark = pytest.mark.filterwarnings("ignore")

FEATURES = ["mean radius", "mean texture", "mean perimeter", "mean area", "mean smoothness"]


@pytest.fixture(scope="module")
def table():
    frame = load_breast_cancer(as_frame=True).frame.sample(frac=1, random_state=1).reset_index(drop=True)
    return frame[FEATURES + ["target"]]


def built(frame):
    return SimpleDatasetBuilder.dataset(features=frame, label="target")


@pytest.fixture
def project(session):
    return Project("bundled tables")


def stored_segments(session, snapshot):
    session.expire_all()
    scans = session.query(Scan).filter_by(snapshot_id=snapshot.id).all()
    return [segment for scan in scans for segment in scan.segments]


@pytest.fixture(scope="module")
def pipeline_segment(table):
    """The segment "all" of the feature drift pipeline run directly."""
    pipeline = IdentifyFeatureDriftPipeline(datasets=[built(table), built(table)], drift_measures=None)
    pipeline.run()
    (segment,) = [segment for segment in pipeline.segments if segment.name == "all"]
    return segment


@pytest.mark.parametrize("scan", ["scan_drift_metrics", "scan_target_drift_metrics", "scan_concept_drift_metrics"])
def test_the_segment_all_has_the_size_of_the_data(session, project, table, pipeline_segment, scan):
    snapshot = project.snapshots.create(name="s", dataset=built(table), model=None, comparison_dataset=built(table))
    segments, _, _ = getattr(snapshot, scan)()
    (row,) = segments.to_dict("records")
    assert (row["name"], row["is_global"], row["number_of_samples"]) == ("all", True, len(table))
    assert (row["is_global"], row["number_of_samples"]) == (pipeline_segment.is_global,
                                                            pipeline_segment.number_of_samples)
    (kept,) = stored_segments(session, snapshot)
    assert (kept.volume, kept.volume_percent_total) == (len(table), 1.0)


def missing_and_text(table):
    comparison = table.drop(columns=["mean area"])
    texture = comparison["mean texture"]
    comparison["mean texture"] = np.where(texture > texture.median(), "rough", "smooth")
    return comparison


def text_target(table):
    comparison = table.copy()
    comparison["target"] = np.where(comparison["target"] == 1, "benign", "malignant")
    return comparison


@pytest.mark.parametrize("scan, prefix, change, left_out, why", [
    ("scan_drift_metrics", "feature_drift", missing_and_text, ["mean area", "mean texture"],
     ["is missing from the comparison dataset", "holds numbers in the dataset but text in the comparison dataset"]),
    ("scan_concept_drift_metrics", "concept_drift", missing_and_text, ["mean area", "mean texture"],
     ["is missing from the comparison dataset", "holds numbers in the dataset but text in the comparison dataset"]),
    ("scan_target_drift_metrics", "target_drift", text_target, ["target"],
     ["the target holds numbers in the dataset but text in the comparison dataset"]),
    ("scan_concept_drift_metrics", "concept_drift", text_target, ["target"],
     ["the target holds numbers in the dataset but text in the comparison dataset"]),
])
def test_what_the_comparison_dataset_does_not_match_is_reported(session, project, table, caplog, scan, prefix,
                                                                change, left_out, why):
    snapshot = project.snapshots.create(name="s", dataset=built(table), model=None,
                                        comparison_dataset=built(change(table)))
    with caplog.at_level(logging.WARNING):
        _, issues, aggregates = getattr(snapshot, scan)()
    gaps = issues[issues["name"] == f"{prefix}_not_compared"]
    assert sorted(gaps["feature"]) == sorted(left_out)
    for reason in why:
        assert any(reason in text for text in gaps["error_overview"]), list(gaps["error_overview"])
        assert reason in caplog.text
    (row,) = aggregates[aggregates["name"] == f"{prefix}_not_compared"].to_dict("records")
    assert row["issues_found"] == len(left_out)
    # the rest is compared: each measure tested every comparable feature
    measured = aggregates[aggregates["name"] != f"{prefix}_not_compared"]
    expected = 0 if left_out == ["target"] else len(FEATURES) - len(left_out)
    assert set(measured["total_issues_tested"]) == {expected}
