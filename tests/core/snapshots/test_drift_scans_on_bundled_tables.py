"""The drift scans of a snapshot on scikit-learn's breast-cancer table: the
segment "all" they report (and the store keeps) has the size of the data, as
the drift pipelines give it, and a comparison dataset that lacks a feature
or holds it, or the target, as text is said so by a warning and an issue
per column while the rest is compared. The root-cause drift searches, the
concept drift pipeline and the data issue search leave such columns out with
a warning too; the data issue search no longer calls them identical."""
import logging

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.db.models import Scan
from zorq_quorvel.core.pipelines.data_issues_pipeline.core import get_data_issues
from zorq_quorvel.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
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


def shifted_radius(table):
    """missing_and_text, with the radius of every comparison row moved up."""
    comparison = missing_and_text(table)
    comparison["mean radius"] = comparison["mean radius"] + 5.0
    return comparison


@pytest.mark.parametrize("scan, change, left_out, searched", [
    ("scan_drift_metrics_rca", shifted_radius, ["mean area", "mean texture"], "feature drift"),
    ("scan_concept_drift_metrics_rca", shifted_radius, ["mean area", "mean texture"], "concept drift"),
    ("scan_target_drift_metrics_rca", shifted_radius, ["mean area", "mean texture"], "target drift"),
    ("scan_target_drift_metrics_rca", text_target, ["target"], "target drift"),
    ("scan_concept_drift_metrics_rca", text_target, ["target"], "concept drift"),
])
def test_the_root_cause_searches_leave_out_what_the_comparison_does_not_match(project, table, caplog, scan, change,
                                                                             left_out, searched):
    snapshot = project.snapshots.create(name="s", dataset=built(table), model=None,
                                        comparison_dataset=built(change(table)))
    with caplog.at_level(logging.WARNING):
        _, issues, _ = getattr(snapshot, scan)()
    (warning,) = [record.getMessage() for record in caplog.records
                  if record.getMessage().startswith(f"The root-cause search for {searched} could not compare")]
    for column in left_out:
        assert repr(column) in warning
    assert not set(issues["feature"]) & set(left_out)
    if scan == "scan_drift_metrics_rca":
        # the rest is searched: the moved radius is found
        assert "mean radius" in set(issues["feature"])


@pytest.mark.parametrize("change, left_out", [(missing_and_text, ["mean area", "mean texture"]),
                                               (text_target, ["target"])])
def test_the_concept_drift_pipeline_leaves_out_what_the_comparison_does_not_match(table, caplog, change, left_out):
    pipeline = IdentifyConceptDriftPipeline(datasets=[built(table), built(change(table))])
    with caplog.at_level(logging.WARNING):
        pipeline.run()
    assert "could not compare" in caplog.text
    for column in left_out:
        assert repr(column) in caplog.text
    measured = set(pipeline.store.concept_drift_measure_values)
    expected = set() if left_out == ["target"] else set(FEATURES) - set(left_out)
    assert measured == expected


def test_a_feature_held_as_text_is_not_called_identical_by_the_data_issue_search(project, table, caplog):
    comparison = table.copy()
    comparison["mean radius"] = comparison["mean radius"].map(lambda value: f"v{value}")
    snapshot = project.snapshots.create(name="s", dataset=built(table), model=None,
                                        comparison_dataset=built(comparison))
    with caplog.at_level(logging.WARNING):
        _, issues, aggregates = snapshot.scan_data_issues()
    assert "'mean radius': it holds numbers in the dataset but text in the comparison dataset" in caplog.text
    radius = issues[issues["feature"] == "mean radius"]
    assert radius["name"].tolist() == ["unrecognized_feature"]
    assert "holds numbers in the dataset but text" in radius["value"].iloc[0]
    found = dict(zip(aggregates["name"], aggregates["issues_found"]))
    assert found["unrecognized_feature"] == 1
    # the other columns are compared as before: the same values are identical
    identical = issues[issues["name"] == "identical_feature_values"]
    assert sorted(identical["feature"]) == sorted([name for name in FEATURES if name != "mean radius"] + ["target"])


def test_the_data_issue_search_of_two_frames_does_not_compare_text_with_numbers(table, caplog):
    comparison = table.copy()
    comparison["mean radius"] = comparison["mean radius"].map(lambda value: f"v{value}")
    with caplog.at_level(logging.WARNING):
        found = get_data_issues(table, comparison)
    assert "'mean radius': it holds numbers in the dataset but text in the comparison dataset" in caplog.text
    radius = [(issue.name, issue.value) for issue in found if issue.feature == "mean radius"]
    assert radius == [("Unrecognized feature",
                       "not compared: it holds numbers in the dataset but text in the comparison dataset")]
