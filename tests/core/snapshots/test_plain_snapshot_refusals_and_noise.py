"""A wide table scanned for duplicate rows raises none of pandas' warnings,
the scans of protected groups refuse a snapshot without a bias dataset
alike, saying what they need and how to make it, and the data-issue range
checks report what they compare, not a test of drift."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.projects import Project

sqlite_only = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def plain_snapshot(frame, comparison=False):
    dataset = SimpleDatasetBuilder.dataset(features=frame, label="y", cat_col=["y"])
    return Project("plain").snapshots.create(name="p", dataset=dataset, model=DefaultLogisticRegression(),
                                             comparison_dataset=dataset if comparison else None)


@sqlite_only
def test_duplicate_rows_of_a_wide_table_raise_no_pandas_warning(session):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(60, 387)), columns=[f"c{i}" for i in range(387)])
    frame["y"] = rng.integers(0, 2, 60)
    frame = pd.concat([frame, frame.iloc[:3]], ignore_index=True)
    snapshot = plain_snapshot(frame)
    with warnings.catch_warnings():
        warnings.simplefilter("error", pd.errors.PerformanceWarning)
        segments, issues, aggregates = snapshot.scan_duplicate_rows()
    assert list(issues["value"]) == [2, 2, 2] and aggregates["issues_found"].tolist() == [3]


PROTECTED_GROUP_SCANS = [
    ("scan_leakage", "The snapshot (class "),
    ("scan_bias_sources", "The snapshot (class "),
    ("scan_bias_metrics_rca", "The snapshot (class "),
    ("scan_demographic_leakage", "No demographic data present in snapshot dataset. "),
]


@sqlite_only
@pytest.mark.parametrize("method, first", PROTECTED_GROUP_SCANS, ids=[name for name, _ in PROTECTED_GROUP_SCANS])
def test_a_scan_of_protected_groups_says_it_needs_a_bias_dataset(session, method, first):
    rng = np.random.default_rng(1)
    snapshot = plain_snapshot(pd.DataFrame({"a": rng.normal(size=80), "y": rng.integers(0, 2, 80)}), comparison=True)
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, method)()
    text = str(refused.value)
    assert text.startswith(first)
    assert "The scan needs a bias dataset" in text and "BiasDatasetBuilder.from_dataframe(" in text


@sqlite_only
def test_the_range_checks_report_what_an_honest_half_reaches_beyond_the_other(session):
    # the range checks compare extremes, they test nothing: a random half of one
    # table reaches beyond the other half's minimum or maximum by chance, while
    # the drift scan finds nothing in the same halves
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(size=(1600, 6)), columns=[f"c{i}" for i in range(6)])
    frame["y"] = rng.integers(0, 2, 1600)
    base, comparison = frame.iloc[::2].reset_index(drop=True), frame.iloc[1::2].reset_index(drop=True)
    build = lambda part: SimpleDatasetBuilder.dataset(features=part, label="y", cat_col=["y"])
    snapshot = Project("halves").snapshots.create(name="h", dataset=build(base), model=DefaultLogisticRegression(),
                                                  comparison_dataset=build(comparison))
    features = [f"c{i}" for i in range(6)]
    expected = sorted([(name, "feature_value_below_minimum") for name in features
                       if comparison[name].min() < base[name].min()]
                      + [(name, "feature_value_above_maximum") for name in features
                         if comparison[name].max() > base[name].max()])
    segments, issues, aggregates = snapshot.scan_data_issues()
    assert expected and sorted(zip(issues["feature"], issues["name"])) == expected
    segments, issues, aggregates = snapshot.scan_data_issues(range_feature_filter=[])
    assert len(issues) == 0
    segments, issues, aggregates = snapshot.scan_drift_metrics(features=features)
    assert len(issues) == 0
