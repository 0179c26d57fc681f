"""Embeddings, recommender and time-series snapshots: in-memory records,
their managers and their scans."""
import pytest

from zorq_quorvel.core import config
from zorq_quorvel.core.config import PipelineDetails
from zorq_quorvel.core.db import events
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshot_stage import SnapshotStatus
from zorq_quorvel.core.snapshots import (EmbeddingsSnapshot, EmbeddingsSnapshotManager, RecommenderSnapshot,
                                         RecommenderSnapshotManager, TimeseriesSnapshot, TimeseriesSnapshotManager)
from zorq_quorvel.core.snapshots.embeddings_snapshots import output_to_dataframe

KINDS = [(EmbeddingsSnapshot, EmbeddingsSnapshotManager), (RecommenderSnapshot, RecommenderSnapshotManager),
         (TimeseriesSnapshot, TimeseriesSnapshotManager)]


@pytest.fixture
def project():
    return Project("typed", _id="p1")


@pytest.fixture
def raised():
    seen = []

    def record(event, *arguments):
        seen.append(event)

    events.GLOBAL_HANDLERS.add(record)
    try:
        yield seen
    finally:
        events.GLOBAL_HANDLERS.discard(record)


@pytest.mark.parametrize("record_class, manager_class", KINDS)
def test_created_snapshots_live_in_memory(project, raised, record_class, manager_class):
    first = manager_class(project).create(name="one", dataset="data")
    second = manager_class(project).create(name="two", dataset="data")
    assert raised == []
    assert first.id is None and first != first and hash(first) == hash(None)
    # a recommender snapshot gets a store of its own; the embeddings and
    # time-series snapshots share the one their class was defined with
    assert (first.store is second.store) == (record_class is not RecommenderSnapshot)
    assert first.status == SnapshotStatus.INITIAL
    assert (first.project, first.comparison_dataset) == (project, None)


def test_identity_by_key_within_one_kind(project):
    one = EmbeddingsSnapshot(project, "k", "a", None, None, None, None)
    same = EmbeddingsSnapshot(project, "k", "b", "other", None, "p", "r")
    assert one == same and hash(one) == hash("k")
    assert one != TimeseriesSnapshot(project, "k", "a", None, None, None, None)
    loaded = RecommenderSnapshot.from_json({"id": "i", "name": "n", "status": "FINAL", "pipeline_id": "p",
                                            "run_id": "r"}, project)
    assert (loaded.status, loaded.dataset, loaded.run_id) == ("FINAL", None, "r")
    with pytest.raises(KeyError, match="status"):
        TimeseriesSnapshot.from_json({"id": "i", "name": "n"}, project)


def test_pipeline_identifiers(project):
    manager = RecommenderSnapshotManager(project)
    with config.zorq_pipeline_details("nightly", "run-1"):
        kept = manager.create(name="r", dataset=None, pipeline_id="mine")
        embedded = EmbeddingsSnapshotManager(project).create(
            name="e", dataset=None, pipeline_details=PipelineDetails(name="given", run_id="g"))
    assert (kept.pipeline_id, kept.run_id) == ("mine", "run-1")
    assert (embedded.pipeline_id, embedded.run_id) == ("given", "g")
    outside = manager.create(name="r", dataset=None, status=SnapshotStatus.FINAL)
    assert (outside.pipeline_id, outside.run_id, outside.status) == (None, None, SnapshotStatus.FINAL)
    with pytest.raises(TypeError):
        manager.create(name="r", dataset=None, run_id="x")
    with pytest.raises(TypeError):
        manager.create(name="r", dataset=None, unknown=1)


def test_embeddings_scan_needs_a_comparison_dataset(project, raised):
    embeddings = EmbeddingsSnapshotManager(project).create(name="e", dataset="base")
    with pytest.raises(ValueError, match="needs a comparison dataset"):
        embeddings.scan_drift_metrics()
    assert raised == []
    segments, issues, aggregates = output_to_dataframe(([{"a": 1}], [], []))
    assert list(segments.columns) == ["a"] and issues.empty
