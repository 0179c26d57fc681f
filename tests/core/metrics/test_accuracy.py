"""The accuracy family and, through it, the metric family pattern."""
import dataclasses
import math

import numpy as np
import pandas as pd
import pytest

import zorq_quorvel.core.metrics.accuracy as accuracy_package
from zorq_quorvel.core.metrics.accuracy import metrics as accuracy_module
from zorq_quorvel.core.metrics.accuracy import (ACCURACY_METRICS_REGISTRY, AccuracyMetric, accuracy,
                                                accuracy_metric, proxy_accuracy_metric,
                                                reset_accuracy_metric_registry, true_neg_rate, true_pos_rate)


@pytest.fixture(autouse=True)
def clean_registry():
    yield
    reset_accuracy_metric_registry()


def test_worked_figures():
    label, pred = [1, 0, 1, 1], [1, 0, 0, 1]
    assert accuracy(pred=pred, label=label) == AccuracyMetric("accuracy", 0.75)
    assert true_pos_rate(pred=pred, label=label, positive_outcome_label=1).value == pytest.approx(2 / 3)
    assert true_neg_rate(pred=pred, label=label, negative_outcome_label=0) == AccuracyMetric("true_neg_rate", 1.0)
    assert type(accuracy(pred=np.array(pred), label=np.array(label)).value) is float
    assert type(true_pos_rate(pred=pred, label=label, positive_outcome_label=1).value) is float


@pytest.mark.parametrize("metric, kwargs", [
    (accuracy, {}),
    (true_pos_rate, {"positive_outcome_label": 1}),
    (true_neg_rate, {"negative_outcome_label": 0}),
])
def test_empty_input_gives_nan(metric, kwargs):
    result = metric(pred=[], label=[], **kwargs)
    assert result.name == metric.__name__ and math.isnan(result.value)


def test_missing_and_mismatched_labels():
    assert accuracy(pred=[np.nan, 1.0], label=[np.nan, 1.0]).value == 0.5  # NaN never matches
    assert math.isnan(true_pos_rate(pred=[1, 0], label=[1, 0]).value)  # no outcome label
    assert math.isnan(true_pos_rate(pred=[1, 0], label=[1, 0], positive_outcome_label="1").value)


def test_record_is_frozen_and_documented():
    record = AccuracyMetric("a", 1.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.value = 2.0
    assert AccuracyMetric.__doc__ == "Accuracy Metric dataclass storing name and value."
    assert hash(record) == hash(AccuracyMetric("a", 1.0)) and repr(record) == "AccuracyMetric(name='a', value=1.0)"
    assert [f.name for f in dataclasses.fields(AccuracyMetric)] == ["name", "value"]


def test_registry_and_reset():
    assert [m.__name__ for m in ACCURACY_METRICS_REGISTRY] == ["accuracy", "true_pos_rate", "true_neg_rate"]
    assert ACCURACY_METRICS_REGISTRY[0] is accuracy
    assert getattr(accuracy_module, "__final_metric_counts") == {"ACCURACY_METRICS": 3}

    @accuracy_metric
    def hits(pred, label, **kwargs):
        return 7.0

    assert ACCURACY_METRICS_REGISTRY[-1] is hits and hits(pred=[1], label=[1]) == AccuracyMetric("hits", 7.0)
    assert accuracy_module.register_accuracy_metric(hits) is hits and len(ACCURACY_METRICS_REGISTRY) == 4
    reset_accuracy_metric_registry()
    reset_accuracy_metric_registry()
    assert [m.__name__ for m in ACCURACY_METRICS_REGISTRY] == ["accuracy", "true_pos_rate", "true_neg_rate"]


def test_back_end_implementation_takes_over_for_its_exact_type(accuracy_handlers):
    class Frame(pd.DataFrame):
        pass

    class SubFrame(Frame):
        pass

    seen = []

    @proxy_accuracy_metric("accuracy", Frame)
    def on_frame(**kwargs):
        seen.append(sorted(kwargs))
        return 0.25

    assert on_frame.__name__ == "on_frame"  # returned unchanged
    result = accuracy(data=Frame({"a": [1]}), pred=[1, 0], label=[1, 1])
    assert result == AccuracyMetric("accuracy", 0.25) and seen == [["data", "label", "pred"]]
    assert accuracy(data=SubFrame({"a": [1]}), pred=[1, 0], label=[1, 1]).value == 0.5
    proxy_accuracy_metric("accuracy", Frame)(lambda **k: 0.75)
    assert accuracy(data=Frame(), pred=[1], label=[1]).value == 0.75
    assert accuracy_module.get_proxy_metric_handler("never_registered", Frame) is None


def test_package_exports():
    assert accuracy_package.__all__ == ["ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric",
                                        "proxy_accuracy_metric", "true_neg_rate", "true_pos_rate",
                                        "reset_accuracy_metric_registry"]
    assert accuracy_package.accuracy is accuracy_module.accuracy
    with pytest.raises(ValueError, match="None of the specified argument names"):
        accuracy(label=[1])


COLUMNS = pd.DataFrame({"p": [1, 0, 1, 1], "y": [1, 1, 0, 1], "g": ["a", "a", "b", "b"]})


@pytest.mark.parametrize("metric, kwargs", [
    (accuracy, {}),
    (true_pos_rate, {"positive_outcome_label": 1}),
    (true_neg_rate, {"negative_outcome_label": 0}),
])
def test_column_form_reads_the_frame_given_as_data(metric, kwargs):
    named = metric(pred="p", label="y", data=COLUMNS, **kwargs).value
    assert named == metric(pred=COLUMNS["p"], label=COLUMNS["y"], **kwargs).value
    assert not math.isnan(named)


def test_column_form_without_its_frame_is_refused_in_full_sentences():
    with pytest.raises(TypeError, match=r"^true_pos_rate\(\): pred is the column name 'p', but data is not a pandas"):
        true_pos_rate(pred="p", label="y", positive_outcome_label=1)
    with pytest.raises(ValueError, match=r"^accuracy\(\): data has no column 'q' \(named by label\)\.$"):
        accuracy(pred="p", label="q", data=COLUMNS)
