import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.config import zorq_config
from zorq_quorvel.core.biasparams import BiasParams
from zorq_quorvel.core.metrics.accuracy import (ACCURACY_METRICS_REGISTRY, accuracy, accuracy_metric,
                                                proxy_accuracy_metric, reset_accuracy_metric_registry, true_neg_rate,
                                                true_pos_rate)
from zorq_quorvel.core.models.model import DefaultLogisticRegression, Model
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans import AccuracyMetricScan, accuracy_scans
from zorq_quorvel.core.snapshots.snapshot_scans.scan_results import ScanResult

from .conftest import BIAS_PARAMS, labelled_frame, simple_dataset, snapshot

FRAME = labelled_frame()


def good_predictions(frame=FRAME):
    return frame["y"].to_numpy()


def bad_predictions(frame=FRAME):
    # right on a fifth of the rows only: accuracy far below one half
    flipped = 1 - frame["y"].to_numpy()
    flipped[::5] = frame["y"].to_numpy()[::5]
    return flipped


def names(rows):
    return [row.name for row in rows]


def test_planted_accuracy_problem_is_reported_and_clean_data_is_not(bus, caplog):
    with caplog.at_level(logging.INFO, logger="scan_accuracy_metrics"):
        segments, issues, aggregates = AccuracyMetricScan.scan(snapshot(simple_dataset(FRAME, bad_predictions())))
    assert list(issues["name"]) == ["accuracy_below_threshold", "true_pos_rate_below_threshold",
                                    "true_neg_rate_below_threshold"]
    assert issues.loc[0, "metric"] == "accuracy" and issues.loc[0, "threshold"] == (0.5, 1.0)
    assert issues.loc[0, "metric_value"] == pytest.approx(0.2, abs=0.05)
    assert list(aggregates["issues_found"]) == [1, 1, 1] and list(aggregates["segments"]) == [{"all"}] * 3
    assert list(segments["name"]) == ["all"] and segments.loc[0, "tags"] == {"accuracy", "true_pos_rate",
                                                                               "true_neg_rate"}
    lines = [r.getMessage() for r in caplog.records]
    assert lines[:2] == ["Starting scan execution.", "Calculating accuracy metrics for dataset."]
    assert lines[2].startswith("Computed accuracy metrics for the dataset {") and lines[-1] == "Completed scan execution."
    stored = bus.events[-1][2]
    assert set(stored.metrics) == {"accuracy", "true_pos_rate", "true_neg_rate"}

    _, clean_issues, clean_aggregates = AccuracyMetricScan.scan(snapshot(simple_dataset(FRAME, good_predictions())))
    assert clean_issues.empty
    assert list(clean_aggregates["total_issues_tested"]) == [1, 1, 1]
    assert list(clean_aggregates["issues_found"]) == [0, 0, 0]


def test_unfitted_model_is_fitted_on_the_training_split():
    model = DefaultLogisticRegression()
    snap = snapshot(simple_dataset(FRAME[["a", "b", "y"]], categorical=()), model=model)
    result = AccuracyMetricScan.execute(snapshot=snap)
    assert model.isfitted and result.metrics["accuracy"] > 0.8 and result.issues == []


def test_dataset_predictions_win_and_no_model_without_predictions_fails():
    class Untouchable:
        def predict(self, data):
            raise AssertionError("the model must not be asked")

    dataset = simple_dataset(FRAME, good_predictions())
    assert AccuracyMetricScan.execute(snapshot=snapshot(dataset, model=Untouchable())).metrics["accuracy"] == 1.0
    with pytest.raises(ValueError, match="^Unable to scan for accuracy issues on this snapshot as it has no model and "
                                         "the dataset does not provide predictions.$"):
        AccuracyMetricScan.execute(snapshot=snapshot(simple_dataset(FRAME)))


def test_model_predictions_of_two_dimensions_are_flattened():
    class ColumnModel(Model):
        def predict(self, data):
            return (data["a"].to_numpy() > 0).astype(int).reshape(-1, 1)

    snap = snapshot(simple_dataset(FRAME), model=ColumnModel(model_fitted=object()))
    assert AccuracyMetricScan.execute(snapshot=snap).metrics["accuracy"] > 0.8


def test_outcome_labels_come_from_the_snapshot_bias_params_first():
    dataset = simple_dataset(FRAME, good_predictions())
    swapped = AccuracyMetricScan.execute(snapshot=snapshot(dataset), positive_outcome_label=0,
                                         negative_outcome_label=1).metrics
    plain = AccuracyMetricScan.execute(snapshot=snapshot(dataset, bias_params=BIAS_PARAMS),
                                       positive_outcome_label=0, negative_outcome_label=1).metrics
    assert swapped["true_pos_rate"] == 1.0 and plain == {"accuracy": 1.0, "true_pos_rate": 1.0, "true_neg_rate": 1.0}


def evaluate(values, thresholds=None, ignore=(False, True), metrics=None):
    registry = {f.__name__: f for f in ACCURACY_METRICS_REGISTRY}
    selected = metrics or [registry[name] for name in values]
    return AccuracyMetricScan.test_metrics(metrics_list=selected, calulated_metrics=values,
                                           threshold_lookup=thresholds, ignore_thresholds=ignore)


@pytest.mark.parametrize("value, found", [(0.4, 1), (0.5, 0), (1.0, 0), (float("nan"), 0)])
def test_default_interval_tests_the_lower_side(value, found):
    result = evaluate({"accuracy": value})
    assert names(result.aggregate_issues) == ["accuracy_below_threshold"]
    (aggregate,) = result.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (1, found)
    if found:
        (issue,) = result.issues
        assert (issue.name, issue.metric, issue.metric_value, issue.threshold, issue.segment) == (
            "accuracy_below_threshold", accuracy, 0.4, (0.5, 1.0), "all")


def test_both_sides_and_no_side():
    result = evaluate({"accuracy": 0.9}, thresholds={"accuracy": (0.2, 0.6)}, ignore=(False, False))
    assert names(result.issues) == ["accuracy_above_threshold"]
    below, above = result.aggregate_issues
    assert (below.total_issues_tested, below.issues_found, above.total_issues_tested, above.issues_found) == (
        1, 0, 1, 1)
    none = evaluate({"accuracy": -5.0, "true_neg_rate": 7.0}, ignore=(True, True))
    assert none.issues == [] and none.aggregate_issues == [] and none.metrics == {"accuracy": -5.0,
                                                                                 "true_neg_rate": 7.0}
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        evaluate({"accuracy": 0.9}, thresholds={"accuracy": (0.8, 0.7)}, ignore=(False, False))
    with pytest.raises(ValueError):
        evaluate({"accuracy": 0.9}, thresholds={"accuracy": (0.8,)})


def test_filter_thresholds_and_issue_limit():
    dataset = simple_dataset(FRAME, bad_predictions())
    with pytest.raises(ValueError, match="metric_filter names a metric that does not exist: 'unknown'"):
        AccuracyMetricScan.execute(snapshot=snapshot(dataset), metric_filter=["true_pos_rate", "unknown"])
    only = AccuracyMetricScan.execute(snapshot=snapshot(dataset), metric_filter=["true_pos_rate"])
    assert list(only.metrics) == ["true_pos_rate"] and only.segments[0].tags == {"true_pos_rate"}
    assert names(only.aggregate_issues) == ["true_pos_rate_below_threshold"]
    empty = AccuracyMetricScan.execute(snapshot=snapshot(dataset), metric_filter=[])
    assert empty.metrics == {} and empty.issues == [] and empty.aggregate_issues == []
    assert empty.segments[0].tags == set()
    relaxed = AccuracyMetricScan.execute(snapshot=snapshot(dataset), thresholds={"true_neg_rate": (0.0, 1.0)})
    assert names(relaxed.issues) == ["accuracy_below_threshold", "true_pos_rate_below_threshold"]
    # a further keyword is accepted, named in a warning, and changes nothing
    with pytest.warns(UserWarning, match=r"^AccuracyMetricScan\.execute\(\) ignored a keyword argument that nothing "
                                         r"uses: 'unknown_argument'"):
        limited = AccuracyMetricScan.execute(snapshot=snapshot(dataset), issue_storage_limit=1, unknown_argument=3)
    assert names(limited.issues) == ["accuracy_below_threshold"]
    assert [a.issues_found for a in limited.aggregate_issues] == [1, 1, 1]
    assert len(AccuracyMetricScan.execute(snapshot=snapshot(dataset), issue_storage_limit=-1).issues) == 2
    assert len(AccuracyMetricScan.execute(snapshot=snapshot(dataset), issue_storage_limit=None).issues) == 3


def test_missing_arguments_come_from_the_configuration_section(tmp_json):
    dataset = simple_dataset(FRAME, good_predictions())
    path = tmp_json({"scan_accuracy_metrics": {"thresholds": {"accuracy": [1.5, 2.0]}, "metric_filter": ["accuracy"]}})
    with zorq_config(path):
        result = AccuracyMetricScan.execute(snapshot=snapshot(dataset))
        passed = AccuracyMetricScan.execute(snapshot=snapshot(dataset), metric_filter=None)
    assert names(result.issues) == ["accuracy_below_threshold"] and list(result.metrics) == ["accuracy"]
    assert list(passed.metrics) == ["accuracy", "true_pos_rate", "true_neg_rate"]


def test_descriptions_and_parameters():
    assert accuracy_scans.__doc__ == "Accuracy snapshot scan implementation."
    assert AccuracyMetricScan.__doc__ == "Class for accuracy metrics snapshot scans."
    assert AccuracyMetricScan.SCAN_NAME == AccuracyMetricScan.get_scan_name() == "scan_accuracy_metrics"
    assert AccuracyMetricScan.log.name == "scan_accuracy_metrics"
    assert AccuracyMetricScan.get_scan_type() is SnapshotScanType.ACCURACY_METRICS
    assert AccuracyMetricScan.get_description().startswith("Scan for accuracy issues.")
    parameters = AccuracyMetricScan.get_scan_parameters()
    assert parameters == {
        "thresholds": {"accuracy": (0.5, 1.0), "true_pos_rate": (0.5, 1.0), "true_neg_rate": (0.5, 1.0)},
        "ignore_lower_threshold": False, "ignore_upper_threshold": True,
        "metric_filter": ["accuracy", "true_pos_rate", "true_neg_rate"],
        "positive_outcome_label": 1, "negative_outcome_label": 0}
    assert AccuracyMetricScan.get_scan_parameters() is not parameters
    assert isinstance(evaluate({"accuracy": 0.9}), ScanResult)


def interpreted_rates(dataset, params):
    """The three rates as the metrics' own bodies give them on the inputs the dataset hands the scan."""
    _, pred, label, _ = dataset.get_metric_calculation_params()
    labels = {"positive_outcome_label": params.positive_outcome_label,
              "negative_outcome_label": params.negative_outcome_label}
    return {metric.__name__: metric(pred=pred, label=label, **labels).value
            for metric in (accuracy, true_pos_rate, true_neg_rate)}


@pytest.mark.parametrize("target, predictions, outcomes", [
    ("int", "int", (1, 0)),
    ("int", "bool", (True, False)),
    ("float with NaN", "float", (1, 0)),
    ("float with NaN", "int", (1.0, 0.5)),
    ("float32", "float32", (0.1, 2 ** 40)),  # numpy compares these outcome labels in float32
    ("float32", "float32", (0.5, 3)),
    ("one class", "int", (1, 0)),
    ("int", "int", (None, 0)),
    ("int", "int", (1, 2 ** 70)),
    ("text", "text", ("yes", "no")),
])
def test_built_in_rates_equal_the_metrics_own_bodies(target, predictions, outcomes):
    rng = np.random.RandomState(5)
    rows = len(FRAME)
    right = rng.random_sample(rows) < 0.7
    truth = FRAME["y"].to_numpy()
    guess = np.where(right, truth, 1 - truth)
    labels = {"int": truth, "float with NaN": np.where(rng.random_sample(rows) < 0.1, np.nan, truth),
              "float32": np.where(truth == 1, 0.1, 3.0).astype(np.float32), "one class": np.ones(rows, dtype=int),
              "text": np.where(truth == 1, "yes", "no").astype(object)}[target]
    guesses = {"int": guess, "bool": guess.astype(bool), "float": guess.astype(float),
               "float32": np.where(guess == 1, 0.1, 3.0).astype(np.float32),
               "text": np.where(guess == 1, "yes", "no").astype(object)}[predictions]
    dataset = simple_dataset(FRAME.assign(y=labels), guesses)
    params = BiasParams(None, None, None, *outcomes)
    values = AccuracyMetricScan.calculate_metrics(snapshot=snapshot(dataset), bias_params=params,
                                                  accuracy_metric_functions=[accuracy, true_pos_rate, true_neg_rate])
    expected = interpreted_rates(dataset, params)
    assert list(values) == list(expected)
    for name, value in values.items():
        assert type(value) is float, name
        assert value == expected[name] or (math.isnan(value) and math.isnan(expected[name])), name


@pytest.mark.parametrize("road", ["built-in metrics", "a metric of the user's"])
def test_numeric_predictions_in_labels_the_target_lacks_are_refused_on_every_road(road):
    truth = FRAME["y"].to_numpy()
    dataset = simple_dataset(FRAME.assign(y=np.where(truth == 1, 0.1, 3.0).astype(np.float32)), truth.astype(bool))
    functions = [accuracy, true_pos_rate]
    if road != "built-in metrics":
        functions.append(lambda pred, label, **kwargs: float(len(pred)))
    with pytest.raises(ValueError, match=r"^The dataset's predictions share no label with the target 'y': they hold "
                                         r"True and False, the target 'y' holds 3\.0 and 0\.10000000149011612"):
        AccuracyMetricScan.calculate_metrics(snapshot=snapshot(dataset), bias_params=BiasParams(None, None, None, 0.1, 3.0),
                                             accuracy_metric_functions=functions)


def test_a_registered_handler_or_metric_keeps_the_interpreter(accuracy_handlers):
    dataset = simple_dataset(FRAME, good_predictions())
    proxy_accuracy_metric("accuracy", pd.DataFrame)(lambda **kwargs: 0.25)
    assert AccuracyMetricScan.execute(snapshot=snapshot(dataset)).metrics["accuracy"] == 0.25
    accuracy_handlers.pop("accuracy")

    @accuracy_metric
    def validation_rows(pred, label, data=None, **kwargs):
        return float(len(data))

    try:
        metrics = AccuracyMetricScan.execute(snapshot=snapshot(dataset)).metrics
        assert metrics["validation_rows"] == dataset.number_of_validation_samples and metrics["accuracy"] == 1.0
    finally:
        reset_accuracy_metric_registry()
