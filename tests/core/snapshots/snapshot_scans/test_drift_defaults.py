"""The drift scan's default intervals on small samples of real data: random
splits of scikit-learn's bundled datasets without any shift flag few
untouched columns, a shift of half a standard deviation of one column is
flagged by every measure, and where a measure's interval needs more rows
than the samples hold the scan says so."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn import datasets

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan

from .scan_datasets import snapshot

MEASURES = ("psi", "jensen_shannon", "kolmogorov_smirnov")
LOADERS = {"breast_cancer": datasets.load_breast_cancer, "diabetes": datasets.load_diabetes}


def bundled(name):
    return LOADERS[name](as_frame=True).frame.drop(columns="target")


def built(frame):
    features = list(frame.columns)
    frame = frame.reset_index(drop=True)
    builder = (SimpleDatasetBuilder().add_feature_names(features).add_continuous_features(features)
               .add_categorical_features([]).add_feature_data(frame)
               .add_target_data(pd.Series(np.zeros(len(frame), dtype=int))).add_target_name("target"))
    return builder.add_train_test_valid_splits((0.6, 0.2, 0.2), 1).build()


def samples(frame, rows, rng):
    """Two samples of `rows` rows: disjoint where the data has enough rows,
    else drawn with replacement (the rows stand for a population)."""
    if 2 * rows <= len(frame):
        order = rng.permutation(len(frame))
        return frame.iloc[order[:rows]], frame.iloc[order[rows:2 * rows]]
    return frame.iloc[rng.integers(0, len(frame), rows)], frame.iloc[rng.integers(0, len(frame), rows)]


def flagged(base, comparison, **options):
    """{measure: set of features flagged} by a default drift scan."""
    result = DriftMetricScan.execute(snapshot=snapshot(built(base), built(comparison)), **options)
    found = {measure: set() for measure in MEASURES}
    for issue in result.issues:
        found[issue.measure.__name__].add(issue.feature)
    return found


def false_alarm_rates(name, rows, splits, seed=0):
    frame = bundled(name)
    rng = np.random.default_rng(seed)
    counts = {measure: 0 for measure in MEASURES}
    for _ in range(splits):
        found = flagged(*samples(frame, rows, rng))
        for measure in MEASURES:
            counts[measure] += len(found[measure])
    return {measure: count / (splits * frame.shape[1]) for measure, count in counts.items()}


@pytest.mark.parametrize("name, rows, measures", [
    # from 200 rows a side the p-value keeps to its level (0.05)
    ("breast_cancer", 200, ["kolmogorov_smirnov"]),
    ("diabetes", 200, ["kolmogorov_smirnov"]),
    # psi and Jensen-Shannon on their default intervals from 400 rows a side
    ("breast_cancer", 400, ["psi", "jensen_shannon"]),
    ("diabetes", 400, ["psi", "jensen_shannon"]),
])
def test_untouched_columns_are_flagged_rarely(name, rows, measures):
    rates = false_alarm_rates(name, rows, splits=40)
    assert all(rates[measure] <= 0.05 for measure in measures), rates


@pytest.mark.parametrize("name, rows", [("breast_cancer", 200), ("diabetes", 200), ("breast_cancer", 1000)])
def test_a_half_deviation_shift_of_one_column_is_flagged_by_every_measure(name, rows):
    frame = bundled(name)
    rng = np.random.default_rng(1)
    columns = list(frame.columns[:10])
    detected = {measure: 0 for measure in MEASURES}
    for column in columns:
        base, comparison = samples(frame, rows, rng)
        comparison = comparison.copy()
        comparison[column] = comparison[column] + 0.5 * frame[column].std()
        found = flagged(base, comparison, features=[column])
        for measure in MEASURES:
            detected[measure] += column in found[measure]
    # a test on samples: flagged in (nearly) every case
    assert all(count >= 0.9 * len(columns) for count in detected.values()), detected


def test_large_samples_keep_the_shift_flagged():
    # where the binned measures near their limit (psi about 0.25, Jensen-Shannon
    # about 0.17 for half a deviation) the default intervals still flag it
    rng = np.random.default_rng(2)
    base = pd.DataFrame({"x": rng.normal(size=20000), "y": rng.normal(size=20000)})
    comparison = pd.DataFrame({"x": rng.normal(0.5, 1, size=20000), "y": rng.normal(size=20000)})
    found = flagged(base, comparison)
    assert found == {measure: {"x"} for measure in MEASURES}


def test_samples_too_small_for_a_default_interval_are_named_in_a_warning(caplog):
    frame = bundled("breast_cancer")
    base, comparison = samples(frame, 200, np.random.default_rng(3))
    with caplog.at_level(logging.WARNING):
        flagged(base, comparison)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and "too few" in r.getMessage()]
    assert len(warnings) == 2
    assert warnings[0].startswith("Drift measure psi: the samples hold 200 and 200 rows")
    assert warnings[1].startswith("Drift measure jensen_shannon: the samples hold 200 and 200 rows")
    assert all("below 400 rows a side" in text for text in warnings)
    # enough rows, or an interval of the caller's: nothing to say
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        flagged(*samples(frame, 400, np.random.default_rng(3)))
        flagged(base, comparison, thresholds={"psi": (0.0, 0.5), "jensen_shannon": (0.0, 0.3)})
    assert not [r for r in caplog.records if "too few" in r.getMessage()]


def test_an_exact_p_value_that_fails_is_logged_once_per_scan(caplog):
    from zorq_quorvel.core.utils import load_sample
    # two columns on which SciPy's exact p-value fails
    base, comparison = (load_sample(name).sample(150, random_state=0)[["capital_gain"]].assign(
        gain_again=lambda frame: frame["capital_gain"]) for name in ("adult", "adult_comparison"))
    with caplog.at_level(logging.DEBUG):
        flagged(base, comparison)
    said = [r.getMessage() for r in caplog.records if "Kolmogorov-Smirnov" in r.getMessage()
            or "kolmogorov_smirnov:" in r.getMessage()]
    assert said == ["The exact Kolmogorov-Smirnov p-value failed numerically for 2 columns; the asymptotic "
                    "p-value was used there, as in SciPy's ks_2samp."]
