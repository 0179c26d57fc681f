import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import zorq_quorvel.core.pipelines as pipelines
from zorq_quorvel.core.pipelines.steps import NearestNeighborsStep

from .conftest import BiasTestPipeline, make_dataset


def test_defaults_and_scaled_search_match_scikit_learn(dataset):
    step = NearestNeighborsStep()
    assert (step.nr_neighbors, step.scale_data) == (10, True)
    assert pipelines.NearestNeighborsStep is NearestNeighborsStep
    pipe = BiasTestPipeline()
    pipe.store.dataset = dataset
    step.execute(pipe.log, pipe)
    found = pipe.store.nearest_neighbors
    assert list(found) == ["indxs", "distances"]
    scaled = StandardScaler().fit_transform(dataset.features_training.to_numpy())
    distances, indexes = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)
    np.testing.assert_array_equal(found["indxs"], indexes)
    np.testing.assert_allclose(found["distances"], distances)
    assert found["indxs"].shape == (40, 10)
    np.testing.assert_allclose(found["distances"][:, 0], 0.0)
    assert pipe.store.thresholds == [("NearestNeighborsStep", "scale_data", True)]


def test_unscaled_distances_and_the_parent_thresholds_list():
    x = pd.DataFrame({"small": [0.0, 1.0, 2.0, 10.0], "large": [0.0, 1000.0, 3000.0, 1000.0]})
    dataset = make_dataset()
    parent = BiasTestPipeline(name="data")
    parent.store.thresholds = []
    pipe = BiasTestPipeline(name="user", inherit_store=parent.store)

    class Frame:
        features_training = x

    pipe.store.dataset = Frame()
    NearestNeighborsStep(n_neighbors=2, scale_data=False).execute(pipe.log, pipe)
    found = pipe.store.nearest_neighbors
    np.testing.assert_array_equal(found["indxs"][:, 1], [1, 3, 1, 1])
    np.testing.assert_allclose(found["distances"][0, 1], np.hypot(1.0, 1000.0))
    assert parent.store.thresholds == [("NearestNeighborsStep", "scale_data", False)]
    assert "thresholds" not in pipe.store.__dict__.get("_values", {})


def test_missing_training_features_are_logged_and_errors_propagate(caplog):
    pipe = BiasTestPipeline()
    pipe.store.dataset = None
    NearestNeighborsStep().execute(pipe.log, pipe)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0].getMessage().startswith("No dataset available at pipeline.store.dataset                for NearestNeighborsStep")
    assert not hasattr(pipe.store, "nearest_neighbors")
    pipe.store.dataset = make_dataset((5, 2, 2))
    with pytest.raises(ValueError):
        NearestNeighborsStep().execute(pipe.log, pipe)
    assert len(pipe.store.thresholds) == 2
