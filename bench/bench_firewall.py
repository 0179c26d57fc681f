"""A data firewall run (z-score, IQR and correlation tests with their
interpreters and outlier texts) plus the threshold guardian, and a chain
differential over five states, each against a plain pandas/SciPy script that
does the same work; the correlation test alone against SciPy called pair by
pair. Ours and the reference are timed in turn."""
import itertools
import os
import tempfile
import types

import numpy as np
import pandas as pd
from scipy import stats
from sklearn.feature_selection import mutual_info_regression

ROWS, COLUMNS = 1_000_000, 20
CORRELATION_ROWS = 200_000
CHAIN_STATES, CHAIN_ROWS, CHAIN_FEATURES = 5, 200_000, 4

CONFIG = """
tests:
  - name: ZScoreTest
  - name: IQRTest
  - name: CorrelationTest
    parameters: {method: pearson}
interpreters:
  - name: UnivariateThresholdInterpreter
    tests: [ZScoreTest, IQRTest]
  - name: CorrelationInterpreter
    test: CorrelationTest
recommendations:
  analyze_numerical_outlier_recommendations:
    interpreters: [UnivariateThresholdInterpreter]
  analyze_correlation_results:
    interpreters: [CorrelationInterpreter]
"""


def reference_firewall(frame):
    """Bounds and outliers of both tests, pairwise Pearson correlations, the
    outlier texts, and the guardian's comparisons, in plain pandas/SciPy."""
    results = {}
    for name in frame.columns:
        column = frame[name]
        mean, std = column.mean(), column.std()
        low, high = mean - 3 * std, mean + 3 * std
        z_outliers = column[(column < low) | (column > high)]
        q1, q3 = column.quantile(0.25), column.quantile(0.75)
        low, high = q1 - 1.5 * (q3 - q1), q3 + 1.5 * (q3 - q1)
        outliers = column[(column < low) | (column > high)]
        results[name] = (low, high, z_outliers.tolist(), outliers.tolist())
    warnings = []
    for first, second in itertools.combinations(frame.columns, 2):
        value = stats.pearsonr(frame[first], frame[second])[0]
        if abs(value) > 0.9:
            warnings.append(f"{first} {second} {value:.3f}")
    texts = {name: f"For feature '{name}': Minimum threshold for outliers: {low}, Maximum threshold for outliers: {high}."
             for name, (low, high, _, values) in results.items() if values}
    violations = [name for name, (low, high, _, _) in results.items()
                  if (frame[name] < low).any() or (frame[name] > high).any()]
    return texts, warnings, violations


def paired(best_of, ours, reference, rounds=3):
    """Best times of `ours` and `reference`, timed in turn round after round
    (a loaded machine slows both alike)."""
    ours_best = reference_best = float("inf")
    for _ in range(rounds):
        ours_best = min(ours_best, best_of(ours, repeat=1))
        reference_best = min(reference_best, best_of(reference, repeat=1))
    return ours_best, reference_best


def reference_correlations(frame, method):
    """The correlation test's entries with SciPy called pair by pair."""
    coefficient_of = stats.pearsonr if method == "pearson" else stats.spearmanr
    return [coefficient_of(frame[first], frame[second])[0] for first, second in itertools.combinations(frame.columns, 2)]


def chain_frames():
    rng = np.random.default_rng(3)
    frames = []
    base = pd.DataFrame(rng.normal(size=(CHAIN_ROWS, CHAIN_FEATURES)), columns=[f"f{i}" for i in range(CHAIN_FEATURES)])
    base["target"] = base["f0"] * 0.5 + rng.normal(size=CHAIN_ROWS)
    for step in range(CHAIN_STATES):
        frames.append(base.assign(f1=base["f1"] * (1 + step * 0.1)))
    return frames


def reference_moments(frame):
    rows = []
    for name in frame.columns.drop("target"):
        values = frame[name].dropna().to_numpy()
        rows.append((name, np.mean(values), np.var(values, ddof=1), stats.skew(values, bias=False),
                     stats.kurtosis(values, fisher=False, bias=False)))
    return pd.DataFrame(rows, columns=["feature", "mean", "var", "skew", "kurt"]).set_index("feature")


def reference_chain(frames):
    steps = {}
    for index in range(len(frames) - 1):
        child, parent = frames[index], frames[index + 1]
        raw = []
        for frame in (child, parent):
            features = frame.drop(columns="target")
            raw.append((reference_moments(frame), mutual_info_regression(features, frame["target"], random_state=0)))
        steps[index] = (raw, (reference_moments(child) - reference_moments(parent)).stack())
    return steps


def run(best_of, report):
    from zorq_quorvel.engine.anomaly_detection.data_firewall import DataFirewall
    from zorq_quorvel.engine.anomaly_detection.data_firewall.data_guardian import DataValidationError, ThresholdGuardian
    from zorq_quorvel.engine.anomaly_detection.detectors.multivariate_tests import CorrelationTest
    from zorq_quorvel.engine.rca.data_diff.chain_differential import ChainDifferential

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(ROWS, COLUMNS)), columns=[f"c{i}" for i in range(COLUMNS)])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "firewall.yaml")
        with open(path, "w") as handle:
            handle.write(CONFIG)

        def ours():
            wall = DataFirewall(frame, config_path=path)
            texts = wall.run_all_from_config()["analyze_numerical_outlier_recommendations"]
            try:
                wall.create_data_guardian(ThresholdGuardian, texts)
            except DataValidationError:
                pass

        report("firewall run + guardian, 1M x 20", *paired(best_of, ours, lambda: reference_firewall(frame)))

    small = frame.iloc[:CORRELATION_ROWS]
    for method in ("pearson", "spearman"):
        test = CorrelationTest(method=method)
        entries = test.run_test(small)["correlations"]
        np.testing.assert_allclose([entry["correlation_value"] for entry in entries],
                                   reference_correlations(small, method), rtol=1e-12)
        report(f"CorrelationTest {method}, 200k x {COLUMNS} (vs SciPy per pair)",
               *paired(best_of, lambda: test.run_test(small), lambda: reference_correlations(small, method)))

    frames = chain_frames()
    states = [types.SimpleNamespace(dataframe=f, is_lazy=False) for f in frames]
    report(f"chain differential, {CHAIN_STATES} states x 200k rows",
           best_of(lambda: ChainDifferential(states, [], [], []).run_full_chain_analysis(), repeat=1),
           best_of(lambda: reference_chain(frames), repeat=1))
