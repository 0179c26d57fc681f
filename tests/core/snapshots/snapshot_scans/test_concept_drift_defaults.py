"""The concept drift scan's defaults on real data: a random half of each of
scikit-learn's bundled tables against the other half flags few features and
no value is infinite, a planted change of the relation between one feature
and the target is still flagged, and a feature whose bins hold too few rows
to judge is said so rather than passed or flagged."""
import logging
import math

import numpy as np
import pandas as pd
import pytest
from sklearn import datasets

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import (
    ConceptDriftMetricScan, calculate_concept_drift_measures)
from zorq_quorvel.core.measures import CONCEPT_DRIFT_MEASURES

from .scan_datasets import snapshot

LOADERS = {"digits": datasets.load_digits, "breast_cancer": datasets.load_breast_cancer,
           "diabetes": datasets.load_diabetes}


def halves(name, seed):
    frame = LOADERS[name](as_frame=True).frame.sample(frac=1, random_state=seed).reset_index(drop=True)
    middle = len(frame) // 2
    return frame.iloc[:middle].reset_index(drop=True), frame.iloc[middle:2 * middle].reset_index(drop=True)


def scan(base, comparison):
    built = [SimpleDatasetBuilder.dataset(features=part, label="target") for part in (base, comparison)]
    return ConceptDriftMetricScan.execute(snapshot=snapshot(*built))


@pytest.mark.parametrize("name", sorted(LOADERS))
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_halves_of_one_table_flag_few_features_with_finite_values(name, seed):
    base, comparison = halves(name, seed)
    result = scan(base, comparison)
    flagged = {issue.feature for issue in result.issues}
    assert len(flagged) <= 0.1 * (base.shape[1] - 1), sorted(flagged)
    assert all(math.isfinite(issue.measure_value) and issue.measure_value < 1e300 for issue in result.issues)


@pytest.mark.parametrize("name, feature, flipped", [
    ("breast_cancer", "mean radius", lambda target: 1 - target),
    ("breast_cancer", "worst concave points", lambda target: 1 - target),
    ("digits", "pixel_3_4", lambda target: 9 - target),
])
def test_a_target_flipped_in_the_upper_half_of_one_feature_is_flagged(name, feature, flipped):
    base, comparison = halves(name, 0)
    upper = comparison[feature] > comparison[feature].median()
    comparison.loc[upper, "target"] = flipped(comparison.loc[upper, "target"])
    result = scan(base, comparison)
    assert feature in {issue.feature for issue in result.issues}
    assert all(math.isfinite(issue.measure_value) for issue in result.issues)


def test_bins_too_small_to_judge_give_no_value_and_a_warning(caplog):
    # 40 rows a side: each of the 20 codes holds 2 of them, each of the two
    # bins of x holds 20
    rng = np.random.default_rng(0)
    frames = [pd.DataFrame({"code": np.repeat(np.arange(20), 2), "x": rng.normal(size=40),
                            "target": rng.integers(0, 2, 40)}) for _ in range(2)]
    built = [SimpleDatasetBuilder.dataset(features=frame, label="target", cat_col=["code"]) for frame in frames]
    with caplog.at_level(logging.WARNING):
        values = calculate_concept_drift_measures(snapshot(*built), list(CONCEPT_DRIFT_MEASURES),
                                                  ConceptDriftMetricScan.log, number_of_bins=2)
    assert all(math.isnan(value) for value in values["code"].values())
    assert all(not math.isnan(value) for value in values["x"].values())
    assert "The concept drift of 'code' cannot be judged" in caplog.text
