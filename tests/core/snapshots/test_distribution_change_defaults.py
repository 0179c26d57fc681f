"""The distribution change scan at its defaults, through the snapshot: a
changed spread is found (the p-value tests report low p-values), an unchanged
column is not, and honest random halves of public tables flag few features
(the shape comparisons, which cannot tell noise from change near a skew or
kurtosis of 0, run only when named)."""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_wine

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.projects import Project

sqlite_only = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def snapshot_of(base, comparison, name):
    def dataset(frame, side):
        return SimpleDatasetBuilder.dataset(features=frame, label="y", name=f"{name} {side}",
                                            cont_col=[c for c in frame.columns if c != "y"])

    return Project(name).snapshots.create(name=name, dataset=dataset(base, "base"), model=DefaultLogisticRegression(),
                                          comparison_dataset=dataset(comparison, "comparison"))


def spread_frames(rows=3000):
    rng = np.random.default_rng(0)
    base = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows), "y": rng.integers(0, 2, rows)})
    comparison = pd.DataFrame({"a": 2 * rng.normal(size=rows), "b": rng.normal(size=rows),
                               "y": rng.integers(0, 2, rows)})
    return base, comparison


@sqlite_only
def test_a_doubled_spread_is_flagged_and_the_unchanged_column_is_not(session):
    snapshot = snapshot_of(*spread_frames(), "spread")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the tests' own libraries say nothing either
        _, issues, _ = snapshot.scan_distribution_change()
    assert set(issues["feature"]) == {"a"}
    assert set(issues["name"]) == {"levenes_test_below_threshold", "anderson_darling_below_threshold"}
    # named, a shape comparison runs with its interval
    _, issues, aggregates = snapshot.scan_distribution_change(metric_filter=["compare_kurtosis"])
    assert list(aggregates["name"]) == ["compare_kurtosis_below_threshold", "compare_kurtosis_above_threshold"]
    _, issues, aggregates = snapshot.scan_distribution_change(thresholds={"compare_skew": (0.0, 100.0)})
    assert "compare_skew_above_threshold" in set(aggregates["name"])
    assert "levenes_test_below_threshold" in set(aggregates["name"])


@sqlite_only
@pytest.mark.parametrize("loader", [load_breast_cancer, load_wine])
@pytest.mark.parametrize("seed", [0, 1, 17])
def test_honest_random_halves_flag_at_most_a_tenth_of_the_features(session, loader, seed):
    table = loader(as_frame=True).frame.rename(columns={"target": "y"})
    order = np.random.default_rng(seed).permutation(len(table))
    half = len(table) // 2
    base = table.iloc[order[:half]].reset_index(drop=True)
    comparison = table.iloc[order[half:]].reset_index(drop=True)
    _, issues, aggregates = snapshot_of(base, comparison, f"{loader.__name__} {seed}").scan_distribution_change()
    features = table.shape[1] - 1
    assert aggregates["total_issues_tested"].max() == features
    assert issues["feature"].nunique() <= 0.1 * features
