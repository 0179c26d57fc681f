"""The pipelines warn of a potential data leak for a model the caller fitted
(the library does not know its training rows), not for one the library
fitted itself on the training split of the dataset."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.datasets import BiasDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression, Model
from zorq_quorvel.core.pipelines import AccuracyMetricsScanPipeline
from zorq_quorvel.core.projects import Project

pytestmark = pytest.mark.parametrize("database", ["sqlite"], indirect=True)

LEAK = "Warning: potential data leak. You are evaluating a fitted model."


@pytest.fixture
def dataset():
    rng = np.random.default_rng(0)
    data = pd.DataFrame({"a": rng.normal(size=400), "b": rng.normal(size=400), "g": np.arange(400) % 2})
    data["y"] = (data["a"] + 0.3 * data["g"] > 0).astype(int)
    return BiasDatasetBuilder.from_dataframe(data, target_feature="y", protected_feature="g").build()


def fitted_by_caller(dataset):
    return Model(model_fitted=DecisionTreeClassifier(max_depth=3).fit(dataset.features_training,
                                                                      dataset.target_training))


def fitted_by_caller_through_the_wrapper(dataset):
    return DefaultLogisticRegression().fit(dataset.features_training, dataset.target_training)


@pytest.mark.parametrize("model, warned", [
    (lambda dataset: Model(model_architecture=DecisionTreeClassifier(max_depth=3)), False),
    (lambda dataset: DefaultLogisticRegression(), False),
    (fitted_by_caller, True),
    (fitted_by_caller_through_the_wrapper, True),
], ids=["architecture", "default model", "fitted estimator", "wrapper fitted by the caller"])
def test_the_leak_warning_is_for_a_model_the_caller_fitted(session, dataset, caplog, model, warned):
    params = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1,
                        negative_outcome_label=0)
    snapshot = Project("leak warning").snapshots.create(name="leak", dataset=dataset, model=model(dataset),
                                                        bias_params=params)
    snapshot.scan_accuracy_metrics()  # fits a model that is not fitted yet
    with caplog.at_level(logging.WARNING):
        snapshot.scan_bias_sources()
    assert (LEAK in caplog.text) is warned
    # a pipeline handed the model the snapshot fitted says the same
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        AccuracyMetricsScanPipeline(dataset, snapshot.model, metric_filter=["accuracy"])
    assert (LEAK in caplog.text) is warned
