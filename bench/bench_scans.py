"""The accuracy and the categorical-data snapshot scans on 1,000,000 rows x 20
columns against a plain pandas computation of the same figures in the same
run.

Accuracy: the scan takes the validation split (a fifth of the rows) of a
dataset that holds predictions, computes accuracy, true positive and true
negative rate and tests them; the reference takes the same split from the
same frames with a fresh index and computes the three rates with pandas.

Categorical data: the scan counts, for each of 20 categorical features, the
categories of the comparison dataset's column (all rows) that the base
dataset's column lacks; the reference does the same with pandas categoricals
on the two whole frames.

The sides are timed in turn, round after round, and the best time of each
is kept."""
import collections
import types
import weakref

import numpy as np
import pandas as pd

N = 1_000_000
COLUMNS = 20


def scan_bus():
    """Handlers that hand the scan frame a record, as the store's do."""
    from zorq_quorvel.core.db import events

    def started(snapshot, scan_ref, scan_type):
        scan_ref["scan"] = {"type": scan_type}

    events.EVENT_HANDLERS = collections.defaultdict(weakref.WeakSet)
    events.register_handler(events.Events.SCAN_STARTED, started)
    return started


def build(frame, target, predictions, categorical):
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    features = list(frame.columns)
    builder = (SimpleDatasetBuilder().add_feature_names(features).add_categorical_features(categorical)
               .add_continuous_features([c for c in features if c not in categorical])
               .add_feature_data(frame).add_target_data(target).add_target_name("target"))
    if predictions is not None:
        builder.add_prediction_data(predictions).add_prediction_name("prediction")
    return builder.add_train_test_valid_splits((0.6, 0.2, 0.2), 7).build()


def accuracy_case(rng):
    from zorq_quorvel.core.snapshots.snapshot_scans import AccuracyMetricScan

    frame = pd.DataFrame(rng.normal(size=(N, COLUMNS)), columns=[f"x{i}" for i in range(COLUMNS)])
    target = pd.Series(rng.integers(0, 2, N))
    predictions = pd.Series(np.where(rng.random(N) < 0.8, target, 1 - target))
    dataset = build(frame, target, predictions, [])
    snapshot = types.SimpleNamespace(dataset=dataset, comparison_dataset=None, model=None, bias_params=None)
    # the validation split as the dataset holds it: both sides start there
    split = (dataset.features_validation, dataset.target_validation, dataset.prediction_validation)

    def ours():
        return AccuracyMetricScan.scan(snapshot)

    def reference():
        features, label, pred = (part.reset_index(drop=True) for part in split)
        right = pred == label
        values = {"accuracy": right.mean(), "true_pos_rate": right[label == 1].mean(),
                  "true_neg_rate": right[label == 0].mean()}
        return features.shape, values

    def reference_on_dataset_inputs():
        # the same figures from the dataset's own metric inputs: what is left
        # is the scan's own work (thresholds, records, events, result frames)
        features, pred, label, _ = dataset.get_metric_calculation_params()
        right = pred == label
        return features.shape, {"accuracy": right.mean(), "true_pos_rate": right[label == 1].mean(),
                                "true_neg_rate": right[label == 0].mean()}

    metrics = AccuracyMetricScan.execute(snapshot=snapshot).metrics
    for name, value in reference()[1].items():
        assert abs(metrics[name] - value) < 1e-12, name
        assert abs(reference_on_dataset_inputs()[1][name] - value) < 1e-12, name
    return ours, reference, reference_on_dataset_inputs


def categorical_case(rng):
    from zorq_quorvel.core.snapshots.snapshot_scans import CategoricalDataMetricsScan

    names = [f"c{i}" for i in range(COLUMNS)]
    base_values = np.array([f"v{i}" for i in range(30)], dtype=object)
    comparison_values = np.array([f"v{i}" for i in range(33)], dtype=object)
    base = pd.DataFrame({name: rng.choice(base_values, N) for name in names})
    comparison = pd.DataFrame({name: rng.choice(comparison_values, N) for name in names})
    target = pd.Series(rng.integers(0, 2, N))
    snapshot = types.SimpleNamespace(dataset=build(base, target, None, names),
                                     comparison_dataset=build(comparison, target, None, names), model=None,
                                     bias_params=None)

    def ours():
        return CategoricalDataMetricsScan.scan(snapshot, features=None)

    def reference():
        missing = {}
        for name in names:
            known = set(base[name].astype("category").cat.categories)
            missing[name] = len(set(comparison[name].astype("category").cat.categories) - known)
        return {name: count > 1 for name, count in missing.items()}

    _, issues, _ = ours()
    assert list(issues["feature"]) == names and set(issues["metric_value"]) == {3}
    assert set(reference().values()) == {True}
    return ours, reference


def paired(best_of, functions, rounds):
    """Best time of each function, timed in turn round after round (a loaded
    machine slows all of them alike)."""
    best = [float("inf")] * len(functions)
    for _ in range(rounds):
        for position, function in enumerate(functions):
            best[position] = min(best[position], best_of(function, repeat=1))
    return best


def run(best_of, report):
    handler = scan_bus()
    rng = np.random.default_rng(0)
    ours, reference, reference_on_dataset_inputs = accuracy_case(rng)
    scan_time, reference_time, inputs_time = paired(best_of, [ours, reference, reference_on_dataset_inputs], 9)
    report("AccuracyMetricScan 1M x 20 (validation 200k)", scan_time, reference_time)
    report("AccuracyMetricScan vs pandas on the dataset's inputs", scan_time, inputs_time)
    ours, reference = categorical_case(rng)
    report("CategoricalDataMetricsScan 1M x 20, two datasets", *paired(best_of, [ours, reference], 3))
    del handler


if __name__ == "__main__":
    import pathlib
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from run import best_of, report

    run(best_of, report)
