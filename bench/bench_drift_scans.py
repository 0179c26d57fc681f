"""Feature drift with every drift measure on 1,000,000 rows x 100 columns
(80 numeric, 20 categorical), and the duplicate-row, missing-data, outlier
and sparsity scans on 1,000,000 x 50, each against a plain pandas/SciPy loop
over the columns computing the same values.

Set ZQ_BENCH_ROWS to run on fewer rows."""
import os
import time
import types

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon

ROWS = int(os.environ.get("ZQ_BENCH_ROWS", "1000000"))


def once(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def build(frame, categorical, target="y"):
    from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder

    features = [c for c in frame.columns if c != target]
    builder = (SimpleDatasetBuilder().add_feature_names(features)
               .add_continuous_features([c for c in features if c not in categorical])
               .add_categorical_features(list(categorical)).add_feature_data(frame[features])
               .add_target_data(frame[target]).add_target_name(target))
    return builder.add_train_test_valid_splits((0.8, 0.2, 0.0), 1).build()


def snapshot(base, comparison=None):
    return types.SimpleNamespace(dataset=base, comparison_dataset=comparison, name="bench", id=None,
                                 significant_features=[])


# ------------------------------------------------------------ feature drift

def drift_frame(rng, shift):
    columns = {f"n{i}": rng.normal(shift if i < 8 else 0.0, 1.0, ROWS) for i in range(80)}
    columns.update({f"c{i}": rng.integers(0, 12 if (shift and i < 2) else 10, ROWS) for i in range(20)})
    columns["y"] = rng.integers(0, 2, ROWS)
    return pd.DataFrame(columns)


def reference_psi(expected, actual):
    expected = np.where(expected == 0, 0.0001, expected)
    actual = np.where(actual == 0, 0.0001, actual)
    return float(np.sum((expected - actual) * np.log(expected / actual)))


def reference_drift(base, comparison, numeric, categorical):
    """The three measures per column, as a plain pandas/SciPy loop would."""
    values = {}
    rows = len(base) + len(comparison)
    for name in numeric:
        first, second = base[name], comparison[name]
        both = pd.concat([first, second])
        sigma, low, high = np.std(both), both.min(), both.max()
        bins = (high - low) / (3.49 * sigma / rows ** (1 / 3)) if sigma > 0 else 1
        edges = np.arange(0, bins + 1) / bins * (high - low) + low
        expected = np.histogram(first, edges)[0] / len(first)
        actual = np.histogram(second, edges)[0] / len(second)
        values[name] = (reference_psi(expected, actual), jensenshannon(expected, actual),
                        stats.ks_2samp(first, second)[1])
    for name in categorical:
        first, second = base[name], comparison[name]
        counts = pd.concat([first.value_counts(), second.value_counts()], axis=1).fillna(0)
        expected = counts.iloc[:, 0].to_numpy() / len(first)
        actual = counts.iloc[:, 1].to_numpy() / len(second)
        values[name] = (reference_psi(expected, actual), jensenshannon(expected, actual),
                        stats.ks_2samp(first, second)[1])
    return values


def bench_feature_drift(report):
    from zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan

    rng = np.random.default_rng(7)
    base_frame, comparison_frame = drift_frame(rng, 0.0), drift_frame(rng, 0.5)
    categorical = [f"c{i}" for i in range(20)]
    numeric = [f"n{i}" for i in range(80)]
    snap = snapshot(build(base_frame, categorical), build(comparison_frame, categorical))
    base_all, comparison_all = snap.dataset.all_features, snap.comparison_dataset.all_features
    ours, result = once(lambda: DriftMetricScan.execute(snapshot=snap))
    reference, values = once(lambda: reference_drift(base_all, comparison_all, numeric, categorical))
    drifting = {issue.feature for issue in result.issues}
    # the planted drift is found; a p-value of 0.05 also flags about one clean column in twenty
    assert drifting >= {f"n{i}" for i in range(8)} | {"c0", "c1"}, sorted(drifting)
    reference_drifting = {name for name, (psi, js, p) in values.items() if psi > 0.2 or js > 0.1 or p < 0.05}
    assert reference_drifting == drifting
    report(f"feature drift scan, {ROWS} x 100, psi+js+ks", ours, reference,
           f"({os.cpu_count()} cores; the integer-coded categorical columns measured natively too)")


# ------------------------------------------------------------ data-quality scans

def quality_frame(rng):
    columns = {}
    for i in range(49):
        values = rng.normal(0.0, 1.0, ROWS)
        values[rng.integers(0, ROWS, ROWS // 20)] = np.nan
        values[rng.integers(0, ROWS, ROWS // 10)] = 0.0
        columns[f"x{i}"] = values
    columns["x0"][:] = np.nan  # a column of nulls
    columns["x1"][rng.integers(0, ROWS, 50)] = 40.0  # outliers
    frame = pd.DataFrame(columns)
    frame["y"] = rng.integers(0, 2, ROWS)
    frame.iloc[ROWS // 2:ROWS // 2 + 100] = frame.iloc[:100].to_numpy()  # duplicated rows
    return frame


def reference_duplicates(frame):
    duplicated = frame[frame.duplicated(keep=False)]
    return duplicated.groupby(list(frame.columns), dropna=False).size()


def reference_outliers(frame, columns, threshold=3.0):
    counts = {}
    for name in columns:
        column = frame[name]
        spread = column.std(ddof=0)
        counts[name] = int((((column - column.mean()) / spread).abs() > threshold).sum()) if spread > 0 else 0
    return counts


def bench_quality_scans(report):
    from zorq_quorvel.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan
    from zorq_quorvel.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan
    from zorq_quorvel.core.snapshots.snapshot_scans.outlier_scans import OutlierScan
    from zorq_quorvel.core.snapshots.snapshot_scans.sparsity_scans import SparsityScan

    rng = np.random.default_rng(9)
    snap = snapshot(build(quality_frame(rng), categorical=[]))
    frame = pd.concat([snap.dataset.all_features, snap.dataset.target], axis=1)
    numeric = [f"x{i}" for i in range(49)]

    ours, result = once(lambda: DatasetDuplicateRowScan.execute(snapshot=snap))
    reference, groups = once(lambda: reference_duplicates(frame))
    assert sorted(i.value for i in result.issues) == sorted(groups.tolist())
    report(f"duplicate-row scan, {ROWS} x 50", ours, reference)

    ours, result = once(lambda: MissingDataScan.execute(snapshot=snap, threshold=0.5))
    reference, fractions = once(lambda: frame.isna().mean())
    assert [i.feature for i in result.issues] == list(fractions[fractions > 0.5].index) == ["x0"]
    report(f"missing-data scan, {ROWS} x 50", ours, reference)

    ours, result = once(lambda: OutlierScan.execute(snapshot=snap, threshold=6.0))
    reference, counts = once(lambda: reference_outliers(frame, numeric, 6.0))
    assert {i.feature: i.measure_value for i in result.issues} == {k: v for k, v in counts.items() if v}
    report(f"outlier scan, {ROWS} x 50", ours, reference)

    ours, result = once(lambda: SparsityScan.execute(snapshot=snap, threshold=0.1))
    reference, density = once(lambda: float((frame.isna() | frame.eq(0)).to_numpy().mean()))
    assert abs(result.issues[0].measure_value - density) < 1e-12
    report(f"sparsity scan, {ROWS} x 50", ours, reference)


def run(best_of, report):
    bench_feature_drift(report)
    bench_quality_scans(report)


if __name__ == "__main__":
    from run import report as print_report

    run(None, print_report)
