import logging

import numpy as np
import pytest

from zorq_quorvel.core.metrics.accuracy import accuracy, true_pos_rate
from zorq_quorvel.core.pipelines.steps import FitSegmentStep
from zorq_quorvel.core.utils import split_dataset


class SingleClassRefusal:
    """Refuses to fit targets of one class."""

    def __init__(self):
        self.model_fitted = "fitted"
        self.fits = 0

    def fit(self, x, y):
        if len(np.unique(y)) < 2:
            raise ValueError("one class only")
        self.fits += 1

    def predict(self, x):
        return (np.asarray(x)[:, 0] > 50).astype(int)


class ArrayModel:
    """Predicts 1 where the first feature (age) is above 50; counts its fits."""

    def __init__(self, fitted=False):
        self.model_fitted = "fitted" if fitted else None
        self.fits = 0

    def fit(self, x, y):
        self.fits += 1
        self.model_fitted = "fitted"

    def predict(self, x):
        return (np.asarray(x)[:, 0] > 50).astype(int)


def masks_of(dataset, *sizes):
    n = dataset.number_of_training_samples
    masks, start = {}, 0
    for label, size in enumerate(sizes):
        mask = np.zeros(n, dtype=bool)
        mask[start : start + size] = True
        masks[label] = mask
        start += size
    return masks


def test_each_segment_is_split_predicted_and_measured(pipeline, dataset):
    pipeline.store.segment_masks = masks_of(dataset, 20, 12)
    model = ArrayModel()
    FitSegmentStep(model, fit_metrics=[]).execute(pipeline.log, pipeline)
    store = pipeline.store
    assert model.fits == 1  # fitted once, on the whole training split
    training, validation, _ = split_dataset(dataset.features_training.iloc[:20], [0.7, 0.3, 0.0], 4)
    assert store.segment_data[0][:2] == (training, validation)
    assert list(store.segment_fit_metrics[0]) == ["accuracy"]
    features = dataset.features_training.to_numpy()[:20][list(validation)]
    label = dataset.target_training.to_numpy()[:20][list(validation)]
    pred = (features[:, 0] > 50).astype(int)
    assert store.segment_fit_metrics[0]["accuracy"][0] == pytest.approx(np.mean(pred == label))
    assert store.segment_fit_metrics[0]["accuracy"][1][0] == "privileged"
    assert set(store.segment_bias_metrics) == {0, 1}
    assert store.segment_bias_metrics_protected[1][2] == "unprivileged"
    assert store.get("failed_fit_segment_labels", None) is None


def test_small_segments_fail_and_two_rows_split_one_and_one(pipeline, dataset):
    pipeline.store.segment_masks = masks_of(dataset, 1, 2)
    FitSegmentStep(ArrayModel()).execute(pipeline.log, pipeline)
    store = pipeline.store
    assert store.failed_fit_segment_labels == [0]
    assert set(store.segment_data) == {1}
    assert [len(positions) for positions in store.segment_data[1][:2]] == [1, 1]


def test_refit_failure_keeps_the_previous_model_for_metrics(pipeline, dataset):
    masks = masks_of(dataset, 20)
    target = dataset.target_training.to_numpy()
    single = np.zeros(len(target), dtype=bool)
    single[np.flatnonzero(target == 1)[:5]] = True
    masks[1] = single
    pipeline.store.segment_masks = masks
    model = SingleClassRefusal()
    FitSegmentStep(model, fit_metrics=[accuracy], bias_metric=true_pos_rate, train_model_segment=True).execute(pipeline.log, pipeline)
    store = pipeline.store
    assert model.fits == 1
    assert store.failed_fit_segment_labels == [1]
    assert set(store.segment_fit_metrics) == {0, 1}


def test_evaluation_error_is_logged_and_recorded(pipeline, dataset, caplog):
    def broken(**kwargs):
        raise RuntimeError("metric broke")

    pipeline.store.segment_masks = masks_of(dataset, 20)
    with caplog.at_level(logging.ERROR):
        FitSegmentStep(ArrayModel(), fit_metrics=[broken]).execute(pipeline.log, pipeline)
    assert pipeline.store.failed_fit_segment_labels == [0]
    assert "Failed to calculate failed_fit_segment_labels" in caplog.text
    assert 0 in pipeline.store.segment_data and pipeline.store.segment_fit_metrics[0] == {}


def test_empty_masks_leave_earlier_results(pipeline):
    pipeline.store.segment_masks = {}
    pipeline.store.segment_bias_metrics = {"earlier": 1.0}
    FitSegmentStep(ArrayModel()).execute(pipeline.log, pipeline)
    assert pipeline.store.segment_bias_metrics == {"earlier": 1.0}


def test_mask_of_other_rows_ends_the_step(pipeline):
    pipeline.store.segment_masks = {0: np.ones(3, dtype=bool)}
    with pytest.raises(IndexError):
        FitSegmentStep(ArrayModel()).execute(pipeline.log, pipeline)
