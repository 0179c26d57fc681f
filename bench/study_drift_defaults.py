"""False alarms and power of the drift scan's default intervals on small samples.

Random splits of scikit-learn's bundled datasets (breast_cancer, wine,
diabetes) into a base and a comparison sample with no shift at all: every
column flagged is a false alarm. Then one column of the comparison sample is
moved by half its standard deviation: that column should be flagged. The
values are the drift scan's own (DriftMetricScan's feature drift computation:
Scott's-rule bins over both samples, psi, Jensen-Shannon, the
Kolmogorov-Smirnov p-value); each measure is tested against its default
interval, and against the candidates given on the command line.

    python bench/study_drift_defaults.py [splits]

prints, per dataset and rows a side, the share of untouched columns flagged
(mean over the splits, and the largest share in one split) and the share of
shifted columns flagged, per measure.
"""
import logging
import sys
import types
import warnings

import numpy as np
import pandas as pd
from sklearn import datasets

MEASURES = ("psi", "jensen_shannon", "kolmogorov_smirnov")
SHIFT_IN_SD = 0.5


def bundled(name):
    if name == "normal":  # 20 standard normal columns, 20,000 rows: the large-sample limit
        rng = np.random.default_rng(1)
        return pd.DataFrame(rng.normal(size=(20000, 20)), columns=[f"x{k}" for k in range(20)])
    loader = {"breast_cancer": datasets.load_breast_cancer, "wine": datasets.load_wine,
              "diabetes": datasets.load_diabetes}[name]
    frame = loader(as_frame=True).frame
    return frame.drop(columns="target")


def build(frame):
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    features = list(frame.columns)
    target = pd.Series(np.zeros(len(frame), dtype=int), index=frame.index)
    builder = (SimpleDatasetBuilder().add_feature_names(features).add_continuous_features(features)
               .add_categorical_features([]).add_feature_data(frame.reset_index(drop=True))
               .add_target_data(target.reset_index(drop=True)).add_target_name("target"))
    return builder.add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build()


def scan_values(base, comparison, features=None):
    """{feature: {measure: value}} as the drift scan computes them."""
    from zorq_quorvel.core.measures import DRIFT_MEASURES
    from zorq_quorvel.core.snapshots.snapshot_scans import drift_metrics_scan as scan

    snapshot = types.SimpleNamespace(dataset=build(base), comparison_dataset=build(comparison), name="study",
                                     id="study", significant_features=[])
    names = list(base.columns) if features is None else features
    calculated = scan.calculate_drift_measures(snapshot, names, list(DRIFT_MEASURES), logging.getLogger("study"))
    return {feature: {name: float(record.value) for name, record in values.items()}
            for feature, values in calculated.items()}


def flagged(measure, value, interval):
    lower, upper = interval
    return value < lower if measure == "kolmogorov_smirnov" else value > upper


def split(frame, rows, rng):
    """Two disjoint random samples of `rows` rows; drawn with replacement where
    the dataset has fewer than 2 * rows rows (its rows then stand for a
    population)."""
    if 2 * rows > len(frame):
        return (frame.iloc[rng.integers(0, len(frame), rows)].reset_index(drop=True),
                frame.iloc[rng.integers(0, len(frame), rows)].reset_index(drop=True))
    order = rng.permutation(len(frame))
    return frame.iloc[order[:rows]], frame.iloc[order[rows:2 * rows]]


def study(name, rows, splits, candidates, seed=0):
    """Per measure and interval: (mean share of untouched columns flagged,
    largest share in one split, share of shifted columns flagged)."""
    frame = bundled(name)
    rng = np.random.default_rng(seed)
    columns = list(frame.columns)
    deviation = frame.std()
    alarms = {key: [] for key in candidates}
    detected = {key: [] for key in candidates}
    for index in range(splits):
        base, comparison = split(frame, rows, rng)
        values = scan_values(base, comparison)
        moved = columns[index % len(columns)]
        shifted = comparison.copy()
        shifted[moved] = shifted[moved] + SHIFT_IN_SD * deviation[moved]
        moved_values = scan_values(base, shifted, [moved])[moved]
        for measure, interval in candidates:
            untouched = [flagged(measure, values[c][measure], interval) for c in columns if c != moved]
            alarms[measure, interval].append(np.mean(untouched))
            detected[measure, interval].append(flagged(measure, moved_values[measure], interval))
    return {key: (float(np.mean(alarms[key])), float(np.max(alarms[key])), float(np.mean(detected[key])))
            for key in candidates}


def candidate_intervals():
    from zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan import DEFAULT_DRIFT_THRESHOLDS

    defaults = [(measure, tuple(DEFAULT_DRIFT_THRESHOLDS[measure])) for measure in MEASURES]
    others = [("psi", (0.0, 0.2)), ("psi", (0.0, 0.3)), ("jensen_shannon", (0.0, 0.1)),
              ("jensen_shannon", (0.0, 0.15)), ("jensen_shannon", (0.0, 0.2)),
              ("kolmogorov_smirnov", (0.05, 1.0)), ("kolmogorov_smirnov", (0.01, 1.0))]
    return defaults + [c for c in others if c not in defaults]


SETTINGS = [("wine", 89), ("breast_cancer", 200), ("breast_cancer", 284), ("diabetes", 200), ("diabetes", 221),
            ("normal", 200), ("breast_cancer", 400), ("diabetes", 400), ("normal", 400), ("breast_cancer", 1000),
            ("normal", 1000), ("normal", 5000)]


def main(splits=200):
    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore", RuntimeWarning)  # SciPy's switch from its exact p-value, as SciPy warns
    candidates = candidate_intervals()
    print(f"{splits} random splits each; 'untouched' = share of the untouched columns flagged (mean, worst split); "
          f"'shifted' = share of splits whose {SHIFT_IN_SD}-SD shifted column is flagged")
    print(f"{'dataset':<14}{'rows a side':>12}  {'measure':<19}{'interval':<13}{'untouched':>10}{'worst':>8}"
          f"{'shifted':>9}")
    table = []
    for name, rows in SETTINGS:
        result = study(name, rows, splits, candidates)
        for (measure, interval), (mean, worst, power) in result.items():
            print(f"{name:<14}{rows:>12}  {measure:<19}{str(interval):<13}{mean:>9.1%}{worst:>8.0%}{power:>9.0%}")
        cells = [f"{result[key][0]:.1%} / {result[key][1]:.0%}, shift {result[key][2]:.0%}" for key in
                 (("psi", (0.0, 0.2)), ("jensen_shannon", (0.0, 0.15)), ("kolmogorov_smirnov", (0.05, 1.0)),
                  ("jensen_shannon", (0.0, 0.1)))]
        table.append(f"| {name}, {rows} | " + " | ".join(cells) + " |")
    print("\n".join(table))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 200)
