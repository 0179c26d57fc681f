"""Time-series profiles: the family's registry and hand-over, the input
conversion, each profile against direct library calls, and the empty-input
and failure maps."""
import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.seasonal import STL
from statsmodels.tsa.stattools import acf, adfuller, kpss, pacf

from zorq_quorvel.core.metrics import timeseries
from zorq_quorvel.core.metrics.timeseries import metrics as module

PROFILES = ["regularity_stl_decomposition_profile", "regularity_acf_pacf_analysis_profile",
            "regularity_statistical_distribution_profile", "regularity_stationarity_checks_profile",
            "anomalies_value_consistency_profile", "anomalies_statistical_drift_profile",
            "rca_residual_diagnostics_profile", "rca_model_overfitting_check_profile",
            "rca_seasonality_strength_check_profile"]


@pytest.fixture(scope="module")
def seasonal():
    rng = np.random.default_rng(3)
    days = np.arange(84)
    return pd.Series(10 + np.sin(2 * np.pi * days / 7) * 3 + rng.normal(scale=0.5, size=84))


def test_registry_keeps_the_nine_profiles_on_reset():
    assert [member.__name__ for member in timeseries.TIMESERIES_METRICS_REGISTRY] == PROFILES
    assert timeseries.__all__[7:] == PROFILES

    @timeseries.timeseries_metric
    def custom(*args, **kwargs):
        return {"x": 1}

    assert timeseries.TIMESERIES_METRICS_REGISTRY[-1] is custom
    timeseries.reset_metric_registry()
    assert [member.__name__ for member in timeseries.TIMESERIES_METRICS_REGISTRY] == PROFILES


def test_a_handler_for_the_exact_type_takes_the_profile_over(monkeypatch):
    table = getattr(module, "__TIMESERIES_METRIC_HANDLER_REGISTRY")
    monkeypatch.setitem(table, "regularity_stationarity_checks_profile", {})
    received = []
    timeseries.proxy_timeseries_metric("regularity_stationarity_checks_profile", pd.DataFrame)(
        lambda **kwargs: received.append(kwargs) or {"taken": True})
    frame = pd.DataFrame({"v": [1.0, 2.0]})
    result = timeseries.regularity_stationarity_checks_profile(frame, extra=1)
    assert result == timeseries.TimeseriesMetric("regularity_stationarity_checks_profile", {"taken": True})
    assert received == [{"dataset": frame, "date_col": None, "extra": 1}]
    # a series is not a frame: the built-in path runs
    assert "taken" not in timeseries.regularity_stationarity_checks_profile(pd.Series([1.0])).value


def test_conversion_drops_missing_values_and_refuses_other_kinds():
    converted = module._to_series([1.0, np.nan, 3.0])
    assert list(converted.index) == [0, 2] and list(converted) == [1.0, 3.0]
    assert list(module._to_series(pd.DataFrame({"a": [1.0, np.nan], "b": [5, 6]}))) == [1.0]
    with pytest.raises(TypeError, match=r"Unsupported data type: <class 'tuple'>\. Supported types are list"):
        timeseries.regularity_statistical_distribution_profile((1.0, 2.0))


def test_regularity_profiles_equal_the_libraries(seasonal):
    decomposition = timeseries.regularity_stl_decomposition_profile(seasonal).value
    fitted = STL(seasonal, period=7).fit()
    np.testing.assert_allclose(decomposition["trend"], fitted.trend)
    assert decomposition["seasonality_ratio"] == pytest.approx(np.var(fitted.seasonal) / np.var(seasonal))

    correlations = timeseries.regularity_acf_pacf_analysis_profile(seasonal, nlags=10, threshold=0.2).value
    acf_values = acf(seasonal, nlags=10)
    np.testing.assert_allclose(correlations["acf_values"], acf_values)
    np.testing.assert_allclose(correlations["pacf_values"], pacf(seasonal, nlags=10))
    assert correlations["acf_peaks"] == [lag for lag in range(1, 11) if acf_values[lag] > 0.2]
    assert correlations["num_of_acf_peaks"] == len(correlations["acf_peaks"])

    moments = timeseries.regularity_statistical_distribution_profile(seasonal).value
    assert moments == {"mean": seasonal.mean(), "variance": seasonal.var(), "skew": seasonal.skew()}

    stationarity = timeseries.regularity_stationarity_checks_profile(seasonal).value
    assert stationarity["adf_pvalue"] == pytest.approx(adfuller(seasonal, autolag="AIC", result_object=False)[1])
    assert stationarity["kpss_stat"] == pytest.approx(kpss(seasonal, regression="c", result_object=False)[0])


@pytest.mark.parametrize("profile, empty", [
    (timeseries.regularity_stl_decomposition_profile,
     {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None, "message": "Empty series"}),
    (timeseries.regularity_acf_pacf_analysis_profile,
     {"acf_values": [], "pacf_values": [], "acf_peaks": [], "pacf_peaks": [], "num_of_acf_peaks": 0,
      "num_of_pacf_peaks": 0}),
    (timeseries.regularity_statistical_distribution_profile,
     {"mean": None, "variance": None, "skew": None, "error": "Empty series"}),
    (timeseries.anomalies_value_consistency_profile,
     {"outliers": [], "num_of_outliers": None, "error": "Empty series"}),
    (timeseries.rca_seasonality_strength_check_profile, {"error": "Empty series", "stvr": None}),
])
def test_all_missing_input_gives_the_empty_map(profile, empty):
    assert profile([np.nan, np.nan]).value == empty


def test_the_autocorrelation_of_a_constant_series_is_nan_at_every_lag():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = timeseries.regularity_acf_pacf_analysis_profile([5.0] * 20, nlags=10).value
    # statsmodels' acf divides by the zero variance; its partial autocorrelation stands
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected, partial = acf(np.full(20, 5.0), nlags=10), pacf(np.full(20, 5.0), nlags=10)
    assert np.array_equal(result["acf_values"], expected, equal_nan=True) and len(expected) == 11
    assert result["pacf_values"] == partial.tolist()
    assert result["acf_peaks"] == [] and result["num_of_acf_peaks"] == 0


def test_failures_are_logged_and_answered_with_the_failure_map(caplog):
    with caplog.at_level(logging.ERROR):
        result = timeseries.regularity_acf_pacf_analysis_profile([1.0, 2.0, 3.0], nlags=50).value
        strength = timeseries.rca_seasonality_strength_check_profile([1.0, 2.0, 3.0], period=1).value
    assert result["acf_values"] == [] and result["num_of_acf_peaks"] == 0 and "error" in result
    assert strength["stvr"] is None and strength["error"]
    assert "Error in ACF/PACF analysis: " in caplog.text and "Error in seasonality strength check: " in caplog.text
    assert caplog.records[0].name == "root" and caplog.records[0].exc_info


@pytest.mark.parametrize("values, method, expected", [
    ([5, 5, 5, 5], "zscore", {"outliers": [], "message": "No variability in data"}),
    ([5, 5, 5, 5], "IQR", {"num_of_outliers": 0, "outliers": []}),
    ([1.0] * 20 + [50.0], "ZScore", {"num_of_outliers": 1, "outliers": [20]}),
    ([1.0, 2.0, 3.0, 4.0, 100.0], "iqr", {"num_of_outliers": 1, "outliers": [4]}),
    ([1.0], "zscore", {"num_of_outliers": 0, "outliers": []}),
    ([1.0, 2.0], "Median", {"outliers": [], "message": "Invalid method specified: Median"}),
])
def test_value_consistency(values, method, expected):
    assert timeseries.anomalies_value_consistency_profile(values, method=method).value == expected


def test_statistical_drift_equals_the_tests_and_handles_missing_data(seasonal):
    shifted = seasonal + 2
    drift = timeseries.anomalies_statistical_drift_profile(seasonal, shifted).value
    assert drift["ks_pvalue"] == pytest.approx(stats.ks_2samp(seasonal, shifted)[1])
    assert drift["t_stat"] == pytest.approx(stats.ttest_ind(seasonal, shifted, equal_var=False)[0])
    missing = timeseries.anomalies_statistical_drift_profile(seasonal, None).value
    assert missing["message"] == "One or both datasets are empty." and missing["ks_stat"] is None


def test_residual_diagnostics_and_overfitting(seasonal, caplog):
    predictions = seasonal + np.random.default_rng(1).normal(scale=0.3, size=len(seasonal))
    diagnostics = timeseries.rca_residual_diagnostics_profile(seasonal, predictions).value
    residuals = predictions - seasonal
    assert diagnostics["shapiro_pvalue"] == pytest.approx(stats.shapiro(residuals)[1])
    assert diagnostics["ljungbox_pvalue"] == pytest.approx(acorr_ljungbox(residuals, lags=[10])["lb_pvalue"].iloc[-1])
    assert diagnostics["wMAPE"] == pytest.approx(100.0 * np.abs(residuals).sum() / np.abs(seasonal).sum())

    # missing predictions give the empty-input map, never a perfect score
    for absent in (None, [np.nan] * 3):
        assert timeseries.rca_residual_diagnostics_profile(seasonal, absent).value["wMAPE"] is None
        assert timeseries.rca_model_overfitting_check_profile(seasonal, absent, seasonal, seasonal).value == {
            "message": "Empty data provided for model overfitting check"}
    # residuals too few or constant for the tests are answered in our words,
    # never handed to SciPy and statsmodels
    for original, predicted, said in [
            ([1.0, 2.0], [1.5, 2.5], "need at least 11 residuals (the Shapiro-Wilk test takes 3, the Ljung-Box "
                                     "test at lag 10 one more than its lag); there are 2."),
            ([float(day % 7) for day in range(30)], [day % 7 + 1.0 for day in range(30)],
             "The residuals are constant (1.0): they have no distribution or autocorrelation to test.")]:
        caplog.clear()
        with caplog.at_level(logging.ERROR), warnings.catch_warnings():
            warnings.simplefilter("error")
            refused = timeseries.rca_residual_diagnostics_profile(original, predicted).value
        assert refused["wMAPE"] is None and said in refused["error"]
        assert "Error in residual diagnostics: " in caplog.text

    overfit = timeseries.rca_model_overfitting_check_profile(seasonal, seasonal, seasonal, predictions).value
    assert overfit["wMAPE_train"] == 0.0 and overfit["wMAPE_test"] == pytest.approx(diagnostics["wMAPE"])
    zero = timeseries.rca_model_overfitting_check_profile([0.0, 0.0], [1.0, 1.0], [1.0], [1.0]).value
    assert zero["wMAPE_train"] == np.inf


def gaps(seasonal, where):
    """The series and predictions of it, with a gap at 10 on the side named."""
    actual = seasonal.copy()
    predicted = seasonal + np.random.default_rng(2).normal(scale=0.3, size=len(seasonal))
    if where in ("actual", "both"):
        actual.iloc[10] = np.nan
    if where in ("predicted", "both"):
        predicted.iloc[10] = np.nan
    if where == "nullable":
        actual = actual.astype("Float64")
        actual.iloc[10] = pd.NA
    if where == "label on one side":
        predicted = predicted.drop(index=10)
    return actual, predicted


@pytest.mark.parametrize("where", ["actual", "predicted", "both", "nullable", "label on one side"])
def test_residual_diagnostics_leave_a_missing_point_out(seasonal, where, caplog):
    # as the stationarity checks drop a missing value: the point takes no
    # part in the tests nor in wMAPE's sums
    actual, predicted = gaps(seasonal, where)
    kept = seasonal.index != 10
    residuals = (predicted - actual)[kept].astype(float)
    with caplog.at_level(logging.ERROR):
        diagnostics = timeseries.rca_residual_diagnostics_profile(actual, predicted).value
    assert "error" not in diagnostics and caplog.text == ""
    assert diagnostics["shapiro_pvalue"] == pytest.approx(stats.shapiro(residuals)[1])
    assert diagnostics["ljungbox_pvalue"] == pytest.approx(acorr_ljungbox(residuals, lags=[10])["lb_pvalue"].iloc[-1])
    assert diagnostics["adf_pvalue"] == pytest.approx(adfuller(residuals, autolag="AIC", result_object=False)[1])
    wmape = 100.0 * np.abs(residuals).sum() / np.abs(seasonal[kept]).sum()
    assert diagnostics["wMAPE"] == pytest.approx(wmape)
    overfit = timeseries.rca_model_overfitting_check_profile(actual, predicted, actual, predicted).value
    assert overfit == pytest.approx({"wMAPE_train": wmape, "wMAPE_test": wmape})
    assert timeseries.regularity_stationarity_checks_profile(actual).value["adf_pvalue"] == \
        pytest.approx(adfuller(actual.dropna().astype(float), autolag="AIC", result_object=False)[1])


@pytest.mark.parametrize("profile, arguments, said", [
    ("rca_residual_diagnostics_profile", "predictions",
     "The residuals hold 1 infinite value (the first at 20); the Shapiro-Wilk, Ljung-Box and ADF tests take finite "
     "numbers only: replace or drop it."),
    ("regularity_stationarity_checks_profile", "series",
     "The series holds 2 infinite values (the first at 20); the ADF and KPSS tests take finite numbers only: replace "
     "or drop them."),
], ids=["residuals", "series"])
def test_infinite_values_are_refused_in_our_words(seasonal, profile, arguments, said, caplog):
    with_infinity = seasonal.copy()
    with_infinity.iloc[20] = np.inf
    if arguments == "predictions":
        given = (seasonal, with_infinity)
    else:
        with_infinity.iloc[30] = -np.inf
        given = (with_infinity,)
    with caplog.at_level(logging.ERROR):
        result = getattr(timeseries, profile)(*given).value
    assert result["error"] == said and "adf_pvalue" in result and result["adf_pvalue"] is None


def test_seasonality_strength_equals_the_decomposition_ratio(seasonal):
    strength = timeseries.rca_seasonality_strength_check_profile(seasonal).value["stvr"]
    assert strength == pytest.approx(timeseries.regularity_stl_decomposition_profile(seasonal).value["seasonality_ratio"])
    constant = timeseries.rca_seasonality_strength_check_profile([3] * 21).value["stvr"]
    assert constant == 0 and type(constant) is int
