"""What the time-series scan says about its own limits: the period it
decomposes with and the one the index suggests, a profile that gave no
values, a series that holds no numbers, and names and keywords the caller
misspelt, on the snapshot's road and the pipeline's."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from zorq_quorvel.core.datasets.pandas import PandasTimeSeriesDataset
from zorq_quorvel.core.pipelines import TimeseriesPipeline
from zorq_quorvel.core.projects import Project
from zorq_quorvel.core.snapshots import TimeseriesSnapshot, TimeseriesSnapshotManager

sqlite_only = pytest.mark.parametrize("database", ["sqlite"], indirect=True)

STL = "regularity_stl_decomposition_profile"


def seasonal(periods, freq, season, seed=0):
    """An AR(1) series with a sine season of amplitude 3 and the given length."""
    rng = np.random.default_rng(seed)
    noise = np.zeros(periods)
    for step in range(1, periods):
        noise[step] = 0.5 * noise[step - 1] + rng.normal()
    values = noise + 3 * np.sin(2 * np.pi * np.arange(periods) / season)
    return pd.Series(values, index=pd.date_range("2024-01-01", periods=periods, freq=freq))


def snapshot_of(values, name="series"):
    return TimeseriesSnapshotManager(Project("series")).create(name=name, dataset=PandasTimeSeriesDataset(values, name))


def our_warnings(caught):
    return [str(warning.message) for warning in caught if issubclass(warning.category, UserWarning)]


def period_warnings(caught):
    return [message for message in our_warnings(caught) if "period=" in message]


@sqlite_only
def test_an_hourly_season_is_found_with_the_period_the_warning_names(session):
    snapshot = snapshot_of(seasonal(24 * 30, "h", 24))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        segments, issues, aggregates = snapshot.scan_timeseries_metrics()
    [message] = period_warnings(caught)
    assert "'h'" in message and "period=7" in message and "pass period=24" in message and STL in message
    assert "seasonality_ratio_above_threshold" not in set(issues["name"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        segments, issues, aggregates = snapshot.scan_timeseries_metrics(period=24)
    assert period_warnings(caught) == []
    assert {"seasonality_ratio_above_threshold", "stvr_above_threshold"} <= set(issues["name"])


# index frequency, length, and the period the warning names (None: no warning)
FREQUENCIES = [("30min", 48 * 6, 48), ("W", 52 * 3, 52), ("MS", 48, 12), ("3MS", 24, 4), ("QS", 24, 4),
               ("B", 60, 5), ("D", 60, None), ("YS", 30, None), ("2D", 60, None)]


@pytest.mark.parametrize("freq, periods, expected", FREQUENCIES, ids=[entry[0] for entry in FREQUENCIES])
def test_the_period_warning_follows_the_index_frequency(freq, periods, expected):
    values = seasonal(periods, freq, 12)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        TimeseriesPipeline(dataset=PandasTimeSeriesDataset(values, "s"), threshold_lookup=None, record_to_db=False,
                           metric_filter=[STL]).run()
    messages = period_warnings(caught)
    if expected is None:
        assert messages == []
    else:
        assert len(messages) == 1 and f"pass period={expected} " in messages[0]


def test_an_index_without_a_frequency_or_a_profile_without_a_period_gives_no_period_warning():
    irregular = seasonal(40, "h", 24).iloc[[i for i in range(40) if i % 5 != 3]]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for values, chosen in ((irregular, [STL]), (seasonal(24 * 4, "h", 24), ["anomalies_value_consistency_profile"])):
            TimeseriesPipeline(dataset=PandasTimeSeriesDataset(values, "s"), threshold_lookup=None,
                               record_to_db=False, metric_filter=chosen).run()
    assert period_warnings(caught) == []


def test_a_profile_without_values_is_named_once_with_its_error(caplog):
    # the Dickey-Fuller test refuses a constant series: its profile answers with an error map
    constant = pd.Series(np.ones(40), index=pd.date_range("2024-01-01", periods=40, freq="D"))
    pipeline = TimeseriesPipeline(dataset=PandasTimeSeriesDataset(constant, "flat"), threshold_lookup=None,
                                  record_to_db=False)
    with warnings.catch_warnings(record=True) as caught, caplog.at_level(logging.WARNING):
        warnings.simplefilter("always")
        pipeline.run()
    failed = [message for message in our_warnings(caught) if "gave no values" in message]
    assert failed == ["A time-series profile gave no values, so none of its bounds was tested: "
                      "regularity_stationarity_checks_profile (Invalid input, x is constant)."]
    assert any(record.name.startswith("zorq_quorvel.core.pipelines.pipeline.") and record.getMessage() == failed[0]
               for record in caplog.records)
    # the two stationarity bounds are the aggregates missing
    names = {aggregate.name for aggregate in pipeline.get_aggregate_issues()}
    assert "kpss_pvalue_above_threshold" not in names and "num_of_outliers_above_threshold" not in names


def test_a_scan_whose_profiles_all_give_values_warns_of_none():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        TimeseriesPipeline(dataset=PandasTimeSeriesDataset(seasonal(60, "D", 7), "s"), threshold_lookup=None,
                           record_to_db=False).run()
    assert our_warnings(caught) == []


NOT_NUMBERS = [
    ("text", pd.Series(["red", "green"] * 20), "text values (dtype object)"),
    ("string", pd.Series(["red", "green"] * 20, dtype="string"), "text values (dtype string)"),
    ("category", pd.Series(["red", "green"] * 20, dtype="category"), "categorical values (dtype category)"),
    ("dates", pd.Series(pd.date_range("2020-01-01", periods=40)), "datetime64 values"),
]


@sqlite_only
@pytest.mark.parametrize("road", ["snapshot", "pipeline", "comparison"])
@pytest.mark.parametrize("kind, values, said", NOT_NUMBERS, ids=[entry[0] for entry in NOT_NUMBERS])
def test_a_series_of_no_numbers_is_refused_in_our_words(session, caplog, kind, values, said, road):
    values.index = pd.date_range("2024-01-01", periods=len(values), freq="D")
    numbers = pd.Series(np.arange(40.0), index=values.index)
    with caplog.at_level(logging.ERROR), pytest.raises(ValueError) as refused:
        if road == "snapshot":
            snapshot_of(values).scan_timeseries_metrics()
        elif road == "pipeline":
            TimeseriesPipeline(dataset=PandasTimeSeriesDataset(values, "s"), threshold_lookup=None,
                               record_to_db=False).run()
        else:
            TimeseriesPipeline(dataset=PandasTimeSeriesDataset(numbers, "s"), threshold_lookup=None,
                               comparison_dataset=PandasTimeSeriesDataset(values, "c"), record_to_db=False).run()
    which = "comparison" if road == "comparison" else "time"
    assert str(refused.value).startswith(f"The {which} series holds {said}")
    assert "not numbers" in str(refused.value) and "pd.to_numeric" in str(refused.value)
    # refused before any profile ran: no traceback on the root logger
    assert [record for record in caplog.records if record.name == "root"] == []


def test_help_says_the_period_and_what_long_series_cost():
    text = TimeseriesSnapshot.scan_timeseries_metrics.__doc__
    assert "period=7" in text and "period=24" in text and "period=12" in text
    assert 'adfuller(s, autolag="AIC")' in text and "10**5 points" in text and "metric_filter" in text


LOOKUP_TYPOS = [
    ({"metric_filter": ["regularity_stl_decompositon_profile"]},
     "metric_filter names a metric that does not exist: 'regularity_stl_decompositon_profile' "
     "(did you mean 'regularity_stl_decomposition_profile'?). The valid names are: "),
    ({"metric_filter": ["no_such_profile"]}, "metric_filter names a metric that does not exist: 'no_such_profile'. "),
    ({"threshold_lookup": {"anomalies_value_consistensy_profile": {"num_of_outliers": (None, 0)}}},
     "threshold_lookup names a metric that does not exist: 'anomalies_value_consistensy_profile' "
     "(did you mean 'anomalies_value_consistency_profile'?)."),
    ({"threshold_lookup": {STL: {"seasonality_ration": (None, 0.1)}}},
     f"threshold_lookup names a sub-metric that '{STL}' does not report: 'seasonality_ration' "
     "(did you mean 'seasonality_ratio'?). It reports: 'trend', 'seasonal', 'residual', 'seasonality_ratio'."),
]


@sqlite_only
@pytest.mark.parametrize("road", ["snapshot", "pipeline"])
@pytest.mark.parametrize("arguments, message", LOOKUP_TYPOS, ids=["filter near", "filter far", "metric", "sub-metric"])
def test_a_misspelt_name_is_refused_with_the_nearest_one(session, arguments, message, road):
    values = seasonal(60, "D", 7)
    with pytest.raises(ValueError) as refused:
        if road == "snapshot":
            snapshot_of(values).scan_timeseries_metrics(**arguments)
        else:
            arguments.setdefault("threshold_lookup", None)
            TimeseriesPipeline(dataset=PandasTimeSeriesDataset(values, "s"), record_to_db=False, **arguments).run()
    assert str(refused.value).startswith(message)


def test_a_registered_metric_of_a_user_takes_bounds_of_its_own_names():
    from zorq_quorvel.core.metrics.timeseries import TIMESERIES_METRICS_REGISTRY, timeseries_metric

    @timeseries_metric
    def spread_profile(dataset, **kwargs):
        return {"spread": float(dataset.max() - dataset.min())}

    try:
        pipeline = TimeseriesPipeline(dataset=PandasTimeSeriesDataset(seasonal(60, "D", 7), "s"),
                                      threshold_lookup={"spread_profile": {"spread": (None, 1.0)}},
                                      metric_filter=["spread_profile"], record_to_db=False)
        pipeline.run()
        assert [issue.name for issue in pipeline.get_issues_output()] == ["spread_above_threshold"]
    finally:
        TIMESERIES_METRICS_REGISTRY.remove(spread_profile)


@sqlite_only
def test_a_misspelt_keyword_is_refused_by_the_snapshot_and_named_by_the_pipeline(session):
    values = seasonal(60, "D", 7)
    with pytest.raises(TypeError) as refused:
        snapshot_of(values).scan_timeseries_metrics(treshold_lookup={}, nlag=5)
    assert str(refused.value).startswith(
        "scan_timeseries_metrics() got unexpected keyword arguments 'treshold_lookup' (did you mean "
        "'threshold_lookup'?), 'nlag' (did you mean 'nlags'?); the keywords it passes on are: ")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        TimeseriesPipeline(dataset=PandasTimeSeriesDataset(values, "s"), threshold_lookup=None,
                           record_to_db=False, treshold_lookup={}, nlag=5)
    [message] = [message for message in our_warnings(caught) if "nothing uses" in message]
    assert message.startswith("TimeseriesPipeline() ignored keyword arguments that nothing uses: 'treshold_lookup' "
                              "(did you mean 'threshold_lookup'?), 'nlag' (did you mean 'nlags'?); the keywords it "
                              "reads are: ")


@sqlite_only
def test_keywords_that_a_profile_reads_are_not_warned_about(session):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        snapshot_of(seasonal(60, "D", 7)).scan_timeseries_metrics(period=7, nlags=5, z_threshold=4.0, lags=5)
    assert [message for message in our_warnings(caught) if "nothing uses" in message] == []
