"""The embeddings and recommender scans name a misspelt metric or keyword
with the nearest known one, on the snapshot's road and the pipeline's,
instead of computing nothing or testing at the defaults."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import PandasEmbeddingsDataset
from zorq_quorvel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from zorq_quorvel.core.pipelines.embeddings_pipelines import EmbeddingsDriftScanPipeline
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import EmbeddingsSnapshotManager, RecommenderSnapshotManager

sqlite_only = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def embeddings(rows, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(0.0, 1.0, (rows, 6)), columns=[f"e{i}" for i in range(6)])
    frame.insert(0, "item_id", np.arange(rows))
    return PandasEmbeddingsDataset(frame)


@pytest.fixture
def embeddings_snapshot(session):
    return EmbeddingsSnapshotManager(Project("embeddings")).create(name="e", dataset=embeddings(40, 0),
                                                                   comparison_dataset=embeddings(30, 1))


@pytest.fixture
def recommender_snapshot(session):
    rng = np.random.default_rng(0)
    rows = [(f"u{u}", f"i{i}") for u in range(10) for i in rng.choice(12, 5, replace=False)]
    scores = pd.DataFrame(rows, columns=["user_id", "item_id"])
    scores["engagement_score"] = rng.integers(0, 2, len(scores))
    scores["recommendation_score"] = rng.uniform(0, 1, len(scores))
    items = pd.DataFrame({"item_id": [f"i{i}" for i in range(12)], "price": rng.uniform(1, 9, 12)})
    return RecommenderSnapshotManager(Project("recommender")).create(
        name="r", dataset=PandasRecommenderDataset(scores, items))


def embeddings_pipeline(snapshot, **arguments):
    EmbeddingsDriftScanPipeline(dataset=snapshot.dataset, comparison_dataset=snapshot.comparison_dataset,
                                record_to_db=False, **arguments).run()


NAME_TYPOS = [
    ("embeddings", {"metric_filter": ["encoding_drif"]},
     "metric_filter names a metric that does not exist: 'encoding_drif' (did you mean 'encoding_drift'?). "
     "The valid names are: 'encoding_drift', 'hypercube_iou'."),
    ("embeddings", {"metric_thresholds": {"hypercube_iuo": (0.5, 1.0)}},
     "metric_thresholds names a metric that does not exist: 'hypercube_iuo' (did you mean 'hypercube_iou'?). "),
    ("embeddings pipeline", {"metric_filter": ["encoding_drift", "hypercube"]},
     "metric_filter names a metric that does not exist: 'hypercube' (did you mean 'hypercube_iou'?). "),
    ("recommender", {"metric_filter": ["precison"]},
     "metric_filter names a metric that does not exist: 'precison' (did you mean 'precision'?). "),
    ("recommender", {"metric_thresholds": {"rmes": (0.0, 1.0)}},
     "metric_thresholds names a metric that does not exist: 'rmes' (did you mean 'rmse'?). "),
]


@sqlite_only
@pytest.mark.parametrize("road, arguments, message", NAME_TYPOS,
                         ids=["embeddings filter", "embeddings thresholds", "embeddings pipeline",
                              "recommender filter", "recommender thresholds"])
def test_a_misspelt_metric_name_is_refused_with_the_nearest_one(embeddings_snapshot, recommender_snapshot, road,
                                                                 arguments, message):
    with pytest.raises(ValueError) as refused:
        if road == "embeddings":
            embeddings_snapshot.scan_drift_metrics(**arguments)
        elif road == "embeddings pipeline":
            embeddings_pipeline(embeddings_snapshot, **arguments)
        else:
            recommender_snapshot.scan_accuracy_metrics(relevance_threshold=0.5, **arguments)
    assert str(refused.value).startswith(message)


def unused_keyword_warnings(caught):
    return [str(warning.message) for warning in caught if "nothing uses" in str(warning.message)]


@sqlite_only
def test_a_misspelt_embeddings_keyword_is_refused_by_the_snapshot_and_named_by_the_pipeline(embeddings_snapshot):
    with pytest.raises(TypeError) as refused:
        embeddings_snapshot.scan_drift_metrics(treshold_interval=(0.0, 0.5))
    assert str(refused.value).startswith("scan_drift_metrics() got an unexpected keyword argument 'treshold_interval' "
                                         "(did you mean 'threshold_interval'?); the keywords it passes on are: ")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        embeddings_pipeline(embeddings_snapshot, treshold_interval=(0.0, 0.5))
    assert [message.split("; ")[0] for message in unused_keyword_warnings(caught)] == [
        "EmbeddingsDriftScanPipeline() ignored a keyword argument that nothing uses: 'treshold_interval' "
        "(did you mean 'threshold_interval'?)"]


@sqlite_only
def test_keywords_the_embeddings_scan_reads_are_not_warned_about(embeddings_snapshot):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        segments, issues, aggregates = embeddings_snapshot.scan_drift_metrics(
            threshold_interval=(0.0, 0.5), metric_thresholds={"hypercube_iou": (0.1, 1.0)},
            metric_filter=["encoding_drift", "hypercube_iou"])
    assert unused_keyword_warnings(caught) == []
    assert len(aggregates) == 2
