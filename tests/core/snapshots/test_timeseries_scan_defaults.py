"""The time-series scan at its defaults: what each default issue says (in
help() as in the guide), and a scan of a trending seasonal series that raises
none of statsmodels' warnings."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import PandasTimeSeriesDataset
from zorq_quorvel.core.metrics.timeseries import regularity_stationarity_checks_profile
from zorq_quorvel.core.pipelines.identify_timeseries_pipeline import DEFAULT_THRESHOLD_LOOKUP
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import TimeseriesSnapshot, TimeseriesSnapshotManager


def passengers(seed=0):
    """Monthly passengers of 12 years: a trend, a yearly season and noise."""
    rng = np.random.default_rng(seed)
    months = np.arange(144)
    values = (110 + 2.4 * months) * (1 + 0.2 * np.sin(2 * np.pi * months / 12)) + rng.normal(0, 5, 144)
    return pd.Series(values, index=pd.date_range("1949-01-01", periods=144, freq="MS"))


def test_help_says_what_every_default_issue_means():
    text = TimeseriesSnapshot.scan_timeseries_metrics.__doc__
    assert "regularity found, not a fault" in text
    for profile, bounds in DEFAULT_THRESHOLD_LOOKUP.items():
        for sub_metric, (lower, upper) in bounds.items():
            side = "below" if lower is not None else "above"
            assert f"{sub_metric}_{side}_threshold" in text, (profile, sub_metric)
    assert "the series is stationary" in text and "0.01 to 0.1" in text


def test_a_trending_seasonal_series_scans_without_library_warnings(session):
    snapshot = TimeseriesSnapshotManager(Project("airline")).create(
        name="passengers", dataset=PandasTimeSeriesDataset(passengers(), "passengers"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        segments, issues, aggregates = snapshot.scan_timeseries_metrics(period=12)
    # its regularity is the autocorrelation and the yearly season; a trending series is not stationary and
    # passes the ADF bound
    assert sorted(issues["name"]) == ["num_of_acf_peaks_above_threshold", "num_of_pacf_peaks_above_threshold",
                                      "seasonality_ratio_above_threshold"]


@pytest.mark.parametrize("series", [passengers(), pd.Series(np.linspace(0.0, 1.0, 60) ** 2)])
def test_the_stationarity_profile_keeps_the_table_bound_without_a_warning(series):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        value = regularity_stationarity_checks_profile(series).value
    assert "error" not in value
    assert 0.01 <= value["kpss_pvalue"] <= 0.1
