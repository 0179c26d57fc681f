"""The time-series metric scan: metrics computed with the inputs there are,
sub-metrics tested against their bounds, and the snapshot scan it serves."""
import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset
from zorq_quorvel.core.metrics.timeseries import TIMESERIES_METRICS_REGISTRY
from zorq_quorvel.core.pipelines import TimeseriesPipeline
from zorq_quorvel.core.pipelines.identify_timeseries_pipeline import TestMetricIssue as SubMetricTest
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import TimeseriesSnapshotManager

pytestmark = pytest.mark.filterwarnings("ignore")

OUTLIERS = "anomalies_value_consistency_profile"
REGISTRY_NAMES = {metric.__name__ for metric in TIMESERIES_METRICS_REGISTRY}


def series(outliers=1, shift=0.0):
    values = pd.Series(np.sin(np.arange(60) / 3.0) + np.arange(60) * 0.01 + shift,
                       index=pd.date_range("2024-01-01", periods=60, freq="D"))
    for position in range(outliers):
        values.iloc[20 + 10 * position] = 25.0
    return values


def run(dataset, **arguments):
    arguments.setdefault("threshold_lookup", None)
    pipeline = TimeseriesPipeline(dataset=dataset, record_to_db=False, **arguments)
    pipeline.run()
    return pipeline


def counts(pipeline):
    return {a.name: (a.total_issues_tested, a.issues_found) for a in pipeline.get_aggregate_issues()}


def test_a_series_alone_completes_without_the_metrics_that_need_more():
    pipeline = run(PandasTimeSeriesDataset(series(), "base"))
    computed = set(pipeline.store.metrics)
    assert computed == REGISTRY_NAMES - {"anomalies_statistical_drift_profile", "rca_residual_diagnostics_profile",
                                         "rca_model_overfitting_check_profile"}
    (segment,) = pipeline.get_segments()
    assert (segment.name, segment.business_rule, segment.tags) == ("all", "all", REGISTRY_NAMES)
    summary = pipeline.get_issues_summary()
    assert "num_of_outliers_above_threshold" in set(summary["issue"])
    assert counts(pipeline)["num_of_outliers_above_threshold"] == (1, 1)
    assert counts(pipeline)["num_of_outliers_below_threshold"] == (1, 0)
    assert not any(name.startswith(("ks_pvalue", "wMAPE")) for name in counts(pipeline))


def test_with_predictions_and_a_comparison_every_metric_runs():
    base = PandasTimeSeriesDataset(series(), "base", predictions=series() * 0.9)
    later = PandasTimeSeriesDataset(series(shift=3.0), "later", predictions=series(shift=3.0))
    pipeline = run(base, comparison_dataset=later)
    assert list(pipeline.store.metrics) == [metric.__name__ for metric in TIMESERIES_METRICS_REGISTRY]
    assert "ks_pvalue_below_threshold" in set(pipeline.get_issues_summary()["issue"])


@pytest.mark.parametrize("outliers, bounds, found", [
    (1, (None, 0), "num_of_outliers_above_threshold"),
    (1, (None, 1), None),   # equal to the bound: inside
    (0, (None, 0), None),   # a bound of 0 is compared
    (1, (2, None), "num_of_outliers_below_threshold"),
    (2, (3, 0), "num_of_outliers_above_threshold"),  # both hold: above wins
])
def test_bounds_are_strict_and_none_is_open(outliers, bounds, found):
    lookup = {OUTLIERS: {"num_of_outliers": bounds}}
    pipeline = run(PandasTimeSeriesDataset(series(outliers), "base"), threshold_lookup=lookup)
    issues = pipeline.get_issues_output()
    assert [issue.name for issue in issues] == ([found] if found else [])
    if found:
        (issue,) = issues
        assert (issue.segment, issue.threshold, issue.metric.__name__) == ("all", bounds, OUTLIERS)
        assert issue.metric_value == pipeline.store.metrics[OUTLIERS]
        assert pipeline.get_issues_summary().to_dict("records") == [
            {"issue": found, "feature": None, "metric": "num_of_outliers", "segment": ["all"]}]
    assert counts(pipeline) == {
        "num_of_outliers_below_threshold": (1, int(found == "num_of_outliers_below_threshold")),
        "num_of_outliers_above_threshold": (1, int(found == "num_of_outliers_above_threshold"))}


def test_a_sub_metric_without_a_number_is_not_tested():
    lookup = {OUTLIERS: {"num_of_outliers": (None, 0), "outliers": (None, 0)}}
    flat = pd.Series(np.ones(30), index=pd.date_range("2024-01-01", periods=30, freq="D"))
    pipeline = run(PandasTimeSeriesDataset(flat, "flat"), threshold_lookup=lookup)
    assert "num_of_outliers" not in pipeline.store.metrics[OUTLIERS]
    assert pipeline.get_issues_output() == [] and counts(pipeline) == {}


def test_empty_filter_limit_and_a_second_run():
    empty = run(PandasTimeSeriesDataset(series(), "base"), metric_filter=[])
    assert empty.store.metrics == {} and empty.get_aggregate_issues() == [] and len(empty.get_segments()) == 1
    summary = empty.get_issues_summary()
    assert summary.empty and list(summary.columns) == ["issue", "feature", "metric", "segment"]

    limited = run(PandasTimeSeriesDataset(series(), "base"), issue_storage_limit=0,
                  metric_filter=[OUTLIERS, "regularity_stl_decomposition_profile"])
    assert list(limited.store.metrics) == ["regularity_stl_decomposition_profile", OUTLIERS]
    assert limited.get_issues_output() == [] and len(limited.get_issues_summary()) == 2
    first = (limited.get_segments(), counts(limited))
    limited.run()
    assert (limited.get_segments(), counts(limited)) == first


def test_lookup_defaults_and_clashing_keywords():
    assert len(SubMetricTest().threshold_lookup) == 8
    assert sum(len(entry) for entry in SubMetricTest({}).threshold_lookup.values()) == 15
    mine = {OUTLIERS: {"num_of_outliers": (None, 3)}}
    assert SubMetricTest(mine).threshold_lookup is mine
    assert SubMetricTest().threshold_lookup is not SubMetricTest().threshold_lookup
    clash = TimeseriesPipeline(dataset=PandasTimeSeriesDataset(series(), "base"), threshold_lookup=None,
                               predictions=series(), record_to_db=False)
    with pytest.raises(TypeError, match="predictions"):
        clash.run()
    with pytest.raises(TypeError, match="store"):
        TimeseriesPipeline(dataset=None, threshold_lookup=None, store=None)
    pipeline = TimeseriesPipeline(dataset=None, threshold_lookup=None, record_to_db=False)
    assert pipeline.store.tags == ["Timeseries pipeline."] and type(pipeline).TYPE == "timeseries-metrics-issue"


def steps_of(dataset, **test_arguments):
    from zorq_quorvel.core.pipelines.identify_timeseries_pipeline import CalculateTimeseriesMetrics

    return [CalculateTimeseriesMetrics(dataset, None), SubMetricTest(**test_arguments)]


@pytest.mark.parametrize("test_arguments, found", [
    # the step's own default lookup, which names metrics the step does not hold
    ({}, "num_of_outliers_above_threshold"),
    ({"threshold_lookup": None, "metrics_list": [m for m in TIMESERIES_METRICS_REGISTRY if m.__name__ == OUTLIERS]},
     "num_of_outliers_above_threshold"),
    # a lookup of the caller's, on a step that names no metrics
    ({"threshold_lookup": {OUTLIERS: {"num_of_outliers": (None, 5)}}}, None),
], ids=["defaults", "defaults with one metric", "caller's lookup"])
def test_a_test_step_built_by_the_caller_is_accepted(test_arguments, found):
    dataset = PandasTimeSeriesDataset(series(), "base")
    pipeline = run(dataset, steps=steps_of(dataset, **test_arguments))
    names = [issue.name for issue in pipeline.get_issues_output()]
    assert found in names if found else names == []
    assert counts(pipeline)["num_of_outliers_below_threshold"] == (1, 0)


def test_a_misspelt_metric_of_a_test_step_is_still_refused():
    dataset = PandasTimeSeriesDataset(series(), "base")
    steps = steps_of(dataset, threshold_lookup={"anomalies_value_consistency_profil": {"num_of_outliers": (None, 0)}},
                     metrics_list=TIMESERIES_METRICS_REGISTRY)
    with pytest.raises(ValueError, match=r"threshold_lookup names 'anomalies_value_consistency_profil', which is no "
                                         rf"measure of the pipeline\. The measures it tests are: .*'{OUTLIERS}'"):
        TimeseriesPipeline(dataset=dataset, threshold_lookup=None, steps=steps, record_to_db=False)


def with_a_gap(values, dtype=None):
    values = values.astype(dtype) if dtype else values.copy()
    values.iloc[10] = pd.NA if dtype else np.nan
    return values


RESIDUAL_SUB_METRICS = ("shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue", "wMAPE")


@pytest.mark.parametrize("actual, predicted", [
    (with_a_gap(series()), series() * 0.9),
    (series(), with_a_gap(series() * 0.9)),
    (with_a_gap(series(), "Float64"), series() * 0.9),
], ids=["series", "predictions", "nullable series"])
def test_a_missing_point_leaves_the_residual_diagnostics_in_values(actual, predicted, caplog):
    # as the stationarity checks drop the missing value of the same series
    pipeline = run(PandasTimeSeriesDataset(actual, "base", predictions=predicted))
    residuals = pipeline.store.metrics["rca_residual_diagnostics_profile"]
    assert "error" not in residuals and all(np.isfinite(residuals[name]) for name in RESIDUAL_SUB_METRICS)
    assert np.isfinite(pipeline.store.metrics["regularity_stationarity_checks_profile"]["adf_pvalue"])
    tested = counts(pipeline)
    assert all(tested[f"{name}_above_threshold"][0] == 1 for name in RESIDUAL_SUB_METRICS)
    assert "Error in" not in caplog.text and "inf or nans" not in caplog.text


def test_snapshot_scan_returns_the_three_frames():
    project = Project("series", _id="p-series")
    snapshot = TimeseriesSnapshotManager(project).create(name="t", dataset=PandasTimeSeriesDataset(series(), "base"))
    segments, issues, aggregates = snapshot.scan_timeseries_metrics(
        threshold_lookup={OUTLIERS: {"num_of_outliers": (None, 0)}})
    assert list(segments["name"]) == ["all"]
    assert list(issues["name"]) == ["num_of_outliers_above_threshold"]
    assert set(aggregates["name"]) == {"num_of_outliers_below_threshold", "num_of_outliers_above_threshold"}


@pytest.mark.parametrize("bounds, error, detail", [
    (0, TypeError, "got 0"),
    ((None,), ValueError, "not enough values"),
    ((0, 1, 2), ValueError, "too many values"),
])
def test_bounds_that_are_no_pair_are_refused_before_anything_is_reported(bounds, error, detail):
    # the outliers (found) come before the seasonality strength, whose bounds have the wrong shape
    lookup = {OUTLIERS: {"num_of_outliers": (None, 0)}, "rca_seasonality_strength_check_profile": {"stvr": bounds}}
    pipeline = TimeseriesPipeline(dataset=PandasTimeSeriesDataset(series(2), "base"), record_to_db=False,
                                  threshold_lookup=lookup)
    with pytest.raises(error, match=rf"^The threshold interval of stvr must be a pair \(lower, upper\); .*{detail}"):
        pipeline.run()
    assert pipeline.get_issues_output() == [] and pipeline.get_segments() == [] and counts(pipeline) == {}
