"""Columns without any number (all NaN, all None) and columns holding
infinities are everyday data: a snapshot is made of them and its scans run.
Infinite values are left out of every histogram, profile and measure, as
missing values are; a measure with no value for a column is NaN, with a
warning that names the column."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.builders import SimpleDatasetBuilder
from zorq_quorvel.core.measures import drift_measures as dm
from zorq_quorvel.core.models import DefaultLogisticRegression
from zorq_quorvel.core.projects import Project

sqlite_only = pytest.mark.parametrize("database", ["sqlite"], indirect=True)


def frame(rows=400, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"a": rng.normal(shift, 1, rows), "b": rng.normal(size=rows)})
    data["empty"] = np.nan
    data["nothing"] = pd.Series([None] * rows, dtype=object)
    spiky = rng.normal(size=rows)
    spiky[::50] = np.inf
    spiky[7::50] = -np.inf
    data["spiky"] = spiky
    data["y"] = (data["a"] + rng.normal(size=rows) > shift).astype(int)
    return data


def dataset(data, name):
    return SimpleDatasetBuilder.dataset(features=data, label="y", name=name, cont_col=["a", "b", "empty", "spiky"])


@pytest.fixture
def snapshot(session):
    project = Project("awkward columns")
    return project.snapshots.create(name="awkward", dataset=dataset(frame(), "base"), model=DefaultLogisticRegression(),
                                    comparison_dataset=dataset(frame(seed=1, shift=1.0), "shifted"),
                                    generate_data_profiles=True)


@sqlite_only
def test_a_snapshot_is_made_of_columns_without_numbers_and_with_infinities(snapshot):
    assert snapshot.id is not None
    histogram = snapshot.dataset.histogram("spiky")
    assert sum(histogram[1]) == snapshot.dataset.number_of_samples - 16  # 8 + 8 infinities left out
    assert snapshot.dataset.histogram("empty") == [[], []]
    from zorq_quorvel.core.charting import generate_summary_histograms

    summary = generate_summary_histograms(snapshot.dataset)
    assert summary["empty"] == [[], []] and sum(summary["spiky"][1]) == sum(histogram[1])
    profiles = {p.feature: p for p in snapshot.dataset.generate_data_profile().feature_profiles}
    assert math.isfinite(profiles["spiky"].minimum) and math.isfinite(profiles["spiky"].maximum)
    assert math.isnan(profiles["empty"].minimum) and math.isnan(profiles["empty"].maximum)


@sqlite_only
def test_the_drift_scans_measure_the_other_columns_and_name_the_empty_ones(snapshot, caplog):
    with caplog.at_level(logging.WARNING):
        segments, issues, aggregates = snapshot.scan_drift_metrics(features=["a", "b", "empty", "spiky"])
    assert "a" in set(issues["feature"]) and "empty" not in set(issues["feature"])
    warned = " ".join(record.getMessage() for record in caplog.records if record.levelno >= logging.WARNING)
    assert "empty" in warned


@sqlite_only
@pytest.mark.parametrize(
    "scan, arguments",
    [
        ("scan_drift_metrics", {}),
        ("scan_missing_data", {}),
        ("scan_outliers", {}),
        ("scan_sparsity", {}),
        ("scan_duplicate_rows", {}),
        ("scan_data_issues", {}),
        ("scan_distribution_change", {}),
    ],
)
def test_every_scan_runs_on_such_columns(snapshot, scan, arguments):
    segments, issues, aggregates = getattr(snapshot, scan)(**arguments)
    assert isinstance(issues, pd.DataFrame)


@pytest.mark.parametrize("measure", [dm.psi, dm.jensen_shannon, dm.kolmogorov_smirnov])
def test_a_measure_without_values_is_nan_and_infinities_are_left_out(measure):
    rng = np.random.default_rng(5)
    base, comparison = rng.normal(size=300), rng.normal(0.3, 1, 300)
    empty = np.full(300, np.nan)
    assert math.isnan(measure(empty, comparison).value)
    assert math.isnan(measure(np.full(300, np.inf), comparison).value)
    with_infinities = base.copy()
    with_infinities[::30] = np.inf
    with_infinities[1::30] = -np.inf
    finite = with_infinities[np.isfinite(with_infinities)]
    assert measure(with_infinities, comparison).value == pytest.approx(measure(finite, comparison).value)


def test_infinities_weigh_in_a_drift_scan_as_missing_values_do():
    from zorq_quorvel.core.measures import DRIFT_MEASURES
    from zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan import calculate_drift_measures

    def sample(seed, shift, gap):
        values = np.random.default_rng(seed).normal(shift, 1, 400)
        values[::50], values[7::50] = gap, -gap
        data = pd.DataFrame({"spiky": values, "y": np.arange(400) % 2})
        return SimpleDatasetBuilder.dataset(features=data, label="y", cont_col=["spiky"])

    def measured(gap):
        snapshot = type("Pair", (), {})()
        snapshot.dataset, snapshot.comparison_dataset = sample(0, 0.0, gap), sample(1, 0.5, gap)
        found = calculate_drift_measures(snapshot, ["spiky"], DRIFT_MEASURES, logging.getLogger(__name__))
        return {name: record.value for name, record in found["spiky"].items()}

    with_infinities, with_missing = measured(np.inf), measured(np.nan)
    assert all(math.isfinite(value) for value in with_infinities.values())
    assert with_infinities == pytest.approx(with_missing)
