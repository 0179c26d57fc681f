import logging

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.metrics.categorical_data.metrics import missing_categories
from zorq_quorvel.core.snapshots import SnapshotScanType
from zorq_quorvel.core.snapshots.snapshot_scans import CategoricalDataMetricsScan, categorical_data_metrics_scan

from .conftest import simple_dataset, snapshot


def frame(rows=300, seed=0, **columns):
    rng = np.random.RandomState(seed)
    data = {"a": rng.normal(size=rows), "y": rng.randint(0, 2, size=rows)}
    for name, categories in columns.items():
        data[name] = rng.choice(categories, size=rows)
    return pd.DataFrame(data)


BASE = frame(colour=["red", "green"], size=["s", "m"], shape=["o", "x"])
COMPARISON = frame(seed=1, colour=["red", "green", "blue", "pink"], size=["s", "m", "l"], shape=["o", "x"])
CATEGORICAL = ("colour", "size", "shape")


def two_datasets(base=BASE, comparison=COMPARISON):
    return snapshot(simple_dataset(base, categorical=CATEGORICAL),
                    comparison=simple_dataset(comparison, categorical=CATEGORICAL))


def test_two_new_categories_are_an_issue_one_is_not(bus, caplog):
    with caplog.at_level(logging.DEBUG, logger="scan_categorical_data_metrics"):
        _, issues, aggregates = CategoricalDataMetricsScan.scan(two_datasets(), features=None)
    assert list(issues["name"]) == ["missing_categories_above_threshold"]
    assert (issues.loc[0, "feature"], issues.loc[0, "metric_value"], issues.loc[0, "threshold"]) == ("colour", 2,
                                                                                                      (0.0, 1.0))
    assert issues.loc[0, "metric"] == "missing_categories"
    assert list(aggregates["total_issues_tested"]) == [3] and list(aggregates["features"]) == [{"colour"}]
    assert bus.records[0].type is SnapshotScanType.DATA_ISSUES and bus.events[-1][2].metrics == {}
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert debug[0].startswith("Categorical data metric 'missing_categories' for colour - {")

    _, clean_issues, _ = CategoricalDataMetricsScan.scan(two_datasets(comparison=BASE), features=[])
    assert clean_issues.empty


def test_feature_choice_and_skipping():
    snap = two_datasets(comparison=COMPARISON.drop(columns=["size"]))
    result = CategoricalDataMetricsScan.execute(snapshot=snap, features=["size", "colour"])
    # the feature the comparison lacks is reported ahead of the measured issues
    assert [(i.name, i.feature) for i in result.issues] == [("categorical_data_not_compared", "size"),
                                                             ("missing_categories_above_threshold", "colour")]
    # a name of no column of the dataset is refused, as scan refuses it
    with pytest.raises(ValueError, match="^CategoricalDataMetricsScan.execute\\(\\): features names a column that "
                                         "the dataset does not hold: 'nowhere'"):
        CategoricalDataMetricsScan.execute(snapshot=snap, features=["size", "colour", "nowhere"])
    assert result.aggregate_issues[0].total_issues_tested == 1
    values = CategoricalDataMetricsScan.calculate_metrics(snapshot=snap, features=["y", "size", "shape", "y"],
                                                          categorical_data_metric_functions=[missing_categories],
                                                          log=logging.getLogger("x"))
    assert list(values) == ["y", "shape"] and values["shape"]["missing_categories"].value == 0
    with pytest.raises(TypeError):
        CategoricalDataMetricsScan.execute(snapshot=snap)


def test_every_feature_counted_on_one_aggregate_and_the_limit():
    comparison = frame(seed=1, colour=["red", "green", "blue", "pink"], size=["s", "m", "l", "xl"],
                       shape=["o", "x", "+", "*"])
    snap = two_datasets(comparison=comparison)
    result = CategoricalDataMetricsScan.execute(snapshot=snap, features=None, issue_storage_limit=1)
    assert [i.feature for i in result.issues] == ["colour"]
    (aggregate,) = result.aggregate_issues
    assert aggregate.issues_found == 3 and aggregate.features == {"colour", "size", "shape"}
    both = CategoricalDataMetricsScan.execute(snapshot=snap, features=None, ignore_lower_threshold=False)
    assert [a.name for a in both.aggregate_issues] == ["missing_categories_below_threshold",
                                                       "missing_categories_above_threshold"]
    assert both.aggregate_issues[0].total_issues_tested == 3
    strict = CategoricalDataMetricsScan.execute(snapshot=two_datasets(), features=None,
                                                thresholds={"missing_categories": (0, 0)})
    assert [i.feature for i in strict.issues] == ["colour", "size"]
    silent = CategoricalDataMetricsScan.execute(snapshot=snap, features=None, ignore_lower_threshold=True,
                                                ignore_upper_threshold=True, positive_outcome_label=5)
    assert silent.issues == [] and silent.aggregate_issues == [] and silent.metrics == {}
    unfiltered = CategoricalDataMetricsScan.execute(snapshot=snap, features=None, metric_filter=[])
    assert unfiltered.issues == [] and unfiltered.segments[0].tags == set()


def test_comparison_dataset_is_required():
    with pytest.raises(ValueError, match="^Unable to scan for categorical data issues on this snapshot as it missing "
                                         "datasets to run on.$"):
        CategoricalDataMetricsScan.execute(snapshot=snapshot(simple_dataset(BASE, categorical=CATEGORICAL)),
                                           features=None)


def test_descriptions_and_parameters():
    assert categorical_data_metrics_scan.__doc__ == "Categorical data metrics snapshot scan implementation."
    assert CategoricalDataMetricsScan.get_scan_name() == "scan_categorical_data_metrics"
    assert CategoricalDataMetricsScan.get_scan_type() is SnapshotScanType.DATA_ISSUES
    assert CategoricalDataMetricsScan.get_description().startswith("Scan for categorical data issues.")
    assert CategoricalDataMetricsScan.get_scan_parameters() == {
        "thresholds": {"missing_categories": (0.0, 1.0)}, "ignore_lower_threshold": True,
        "ignore_upper_threshold": False, "metric_filter": ["missing_categories"], "features": None}
