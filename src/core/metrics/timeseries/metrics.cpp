// Module zorq_quorvel.core.metrics.timeseries.metrics: the time-series family:
// its record, registry, handler table and decorators, and the nine profiles
// that describe a univariate series (regularity, anomalies, and the residuals
// of a model's predictions).
//
// Every profile looks up an implementation registered for the exact type of
// its `dataset` first. Otherwise it turns its inputs into series without
// missing values, answers an input with no values (also None, which a scan
// passes for data it does not have) with its fixed empty-input map, and runs
// its computation guarded: a failure is logged on the root logger with its
// traceback and answered with the profile's failure map, which carries the
// exception's text under "error".
#include "core/metrics/timeseries/metrics.h"
#include "core/metrics/family_support.h"

#include <algorithm>
#include <cmath>

#include <string>

using namespace zq;
using namespace zq::metrics;

namespace {

// The entries are positional, so their order is part of their meaning. Six of them, such as the
// record type, the registry and the reset function, are also spelled out in the package's list of
// public names, and a rename has to be made in both places.
const FamilyNames NAMES = {
    "TimeseriesMetric", "Timeseries Metric dataclass storing name and value.", "TIMESERIES_METRICS_REGISTRY",
    "list[Callable[..., TimeseriesMetric]]", "__TIMESERIES_METRIC_HANDLER_REGISTRY", "proxy_timeseries_metric",
    "register_timeseries_metric", "timeseries_metric", "reset_metric_registry", "TIMESERIES_METRICS",
};

// ------------------------------------------------------------ inputs

nb::object to_series(nb::handle data) {
    nb::object series;
    // A list or array gets fresh labels 0, 1, 2 and so on, while a Series keeps its own. That
    // difference matters later, because paired_residuals matches points by label. A tuple fits
    // none of the branches and is refused.
    if (PyList_Check(data.ptr()) || zq::isinstance(data, imp("numpy.ndarray"))) {
        series = imp("pandas.Series")(data);
    } else if (zq::isinstance(data, imp("pandas.DataFrame"))) {
        // A frame stands for its first column, whatever the others hold. A frame with no columns
        // fails at this lookup of position 0.
        series = getitem(data, getitem(data.attr("columns"), 0));
    } else if (zq::isinstance(data, imp("pandas.Series"))) {
        series = nb::borrow(data);
    } else {
        // The profiles convert their inputs before they enter guarded, so this TypeError reaches
        // the caller and is not turned into a failure map.
        raise_type_error("Unsupported data type: " + zq::str(data.type()) +
                         ". Supported types are list, numpy.ndarray, and pandas.Series.");
    }
    // dropna gives a new series and leaves the caller's data as it was. The remaining values keep
    // their labels: [4, None, 6] becomes 4 and 6 under labels 0 and 2.
    return series.attr("dropna")();
}

// The series of an input; None stands for data the caller does not have and
// gives an empty series.
nb::object series_of(nb::handle data) {
    // The explicit dtype keeps the empty series numeric, so paired_residuals can still align and
    // subtract it before a profile asks whether anything is left.
    if (data.is_none()) return kw_call(imp("pandas.Series"), {}, {{"dtype", imp("numpy.float64")}});
    return to_series(data);
}

// Since to_series has dropped the missing values already, an input holding nothing but NaN counts
// as empty here too.
bool is_empty(nb::handle series) { return truthy(series.attr("empty")); }

// The implementation registered for the exact type of `dataset`, called with
// keywords only; an invalid object when there is none.
nb::object handed_over(const char *profile, nb::handle dataset,
                       std::initializer_list<std::pair<const char *, nb::handle>> named, nb::dict kwargs) {
    // The lookup is bound when the module is initialised, at the end of this file. The key is the
    // profile's name together with the type of the dataset; the types of the other inputs play no
    // part in the choice.
    nb::object handler = timeseries_handler_lookup.get()(profile, type_of(dataset));
    // No handler is told apart from a handler that returned None: the first gives an invalid
    // object, the second a valid one. Callers must therefore test is_valid() and not the truth of
    // the result.
    if (!truthy(handler)) return nb::object();
    nb::dict arguments;
    arguments["dataset"] = dataset;
    for (const auto &[name, value] : named) arguments[name] = value;
    // The extra keywords go in last, so they would win over an equal name. They serve registered
    // handlers; the computations in this file do not read them.
    for (auto [name, value] : kwargs) arguments[name] = value;
    return call_kw(handler, nb::tuple(), arguments);
}

// A new map of the given entries, in order.
nb::dict result_map(std::initializer_list<std::pair<const char *, nb::object>> entries) {
    nb::dict result;
    for (const auto &[key, value] : entries) result[key] = value;
    return result;
}

// These helpers return nb::object so that their results fit the pairs result_map takes. A new list
// is made per call, so a caller that changes one entry of a result does not change another.
nb::object none() { return nb::none(); }
nb::object empty_list() { return nb::list(); }
nb::object text(const char *value) { return nb::str(value); }

// Runs `compute`; a failure is logged with `prefix` and answered by
// `failure(text of the exception)`.
template <class Compute, class Failure>
nb::object guarded(const char *prefix, Compute &&compute, Failure &&failure) {
    try {
        // statsmodels' model warnings speak to its own users: the KPSS
        // p-value read at an end of its table (the true one lies beyond, as
        // the profile's documentation says), a rank-deficient regression in
        // the ADF lag search of a smooth series. The profile's values say
        // what the scan needs, so they are not repeated as warnings.
        return with_block(imp("warnings.catch_warnings")(), [&](nb::handle) -> nb::object {
            // The filter is added after the block is entered, so leaving the block, also by an
            // exception, restores the caller's filters. It covers ModelWarning and its subclasses;
            // warnings of other categories still come through.
            kw_call(imp("warnings.filterwarnings"), {nb::str("ignore")},
                    {{"category", imp("statsmodels.tools.sm_exceptions.ModelWarning")}});
            return compute();
        });
    } catch (nb::python_error &error) {
        // KeyboardInterrupt and SystemExit do not derive from Exception. They are thrown on, so a
        // user can still stop a long scan.
        if (!error.matches(PyExc_Exception)) throw;
        nb::object value = nb::borrow(error.value());
        nb::object message = nb::str(value);
        // The exception is handed over explicitly because Python is not handling it at this point,
        // and logging's default would find no current exception to print. The text is joined to
        // the prefix and no arguments follow, so a percent sign in it is not read as a format.
        kw_call(imp("logging.exception"), {nb::str(prefix) + message}, {{"exc_info", value}});
        return failure(message);
    }
}

std::vector<nb::object> unpacked(nb::handle result, size_t count) { return unpack(result, count); }

// For arrays and series alike this gives a list of plain Python numbers instead of numpy scalars.
nb::object tolist(nb::handle values) { return nb::borrow(values).attr("tolist")(); }

// seasonal variance / total variance (population variances), or the integer 0
// when the total variance is not above 0.
nb::object seasonal_share(nb::handle series, nb::handle period) {
    // The fit is returned next to the ratio so that stl_decomposition can read its components
    // without fitting again. Both callers run this inside guarded, so a period that STL refuses
    // ends in their failure maps.
    nb::object fitted = kw_call(imp("statsmodels.tsa.seasonal.STL"), {series}, {{"period", period}}).attr("fit")();
    nb::object seasonal_variance = imp("numpy.var")(fitted.attr("seasonal"));
    nb::object total_variance = imp("numpy.var")(series);
    // A seasonal variance of 2 in a total of 8 gives 0.25. A constant series has total variance 0
    // and takes the other branch, which avoids the division by zero; a NaN total fails the
    // comparison and gives 0 as well. Nothing caps the ratio at 1.
    nb::object ratio = py_gt(total_variance, nb::int_(0)) ? divide(seasonal_variance, total_variance)
                                                          : nb::object(nb::int_(0));
    return nb::make_tuple(fitted, ratio);
}

// 100 * sum |residuals| / sum |actual values|
nb::object weighted_percentage_error(nb::handle residuals, nb::handle original) {
    // For actual values 10 and 20 and predictions 12 and 19 the residuals are 2 and -1, so the
    // result is 100 * 3 / 30 = 10. Taking absolute values first keeps errors of opposite sign from
    // cancelling.
    nb::object numerator = imp("numpy.sum")(imp("numpy.abs")(residuals));
    nb::object denominator = imp("numpy.sum")(imp("numpy.abs")(original));
    // Actual values 0, 0 with residuals 1, -1 give inf; with residuals 0, 0 they give NaN.
    // Settling this here keeps numpy's divide-by-zero warning from being raised.
    if (!truthy(denominator)) {  // an all-zero original: inf for any error, NaN for none, as numpy divides
        double error = nb::cast<double>(nb::float_(numerator));
        // The wrapping in numpy.float64 gives this branch the same kind of number as an ordinary
        // numpy division.
        return imp("numpy.float64")(error > 0 ? INFINITY : std::nan(""));
    }
    return divide(checked(PyNumber_Multiply(nb::float_(100.0).ptr(), numerator.ptr())), denominator);
}

// The residuals (predictions minus actual values, paired on index labels)
// and the actual values of the points that hold both. A point missing on
// either side has no residual: it takes no part in the tests nor in wMAPE's
// sums, as the stationarity checks leave a missing value out.
struct PairedResiduals {
    // Both series come from one alignment and one mask, so they have equal length and equal
    // labels, and position i means the same point in both.
    nb::object actual, residuals;
};

PairedResiduals paired_residuals(nb::handle original, nb::handle predicted) {
    // The inner join keeps labels found on both sides: actual values at 0, 1, 2 and predictions at
    // 1, 2, 3 leave 1 and 2. The pair comes back in call order, the original first.
    std::vector<nb::object> aligned =
        unpack(kw_call(original.attr("align"), {predicted}, {{"join", nb::str("inner")}}), 2);
    // A positive residual is a prediction that is too high: 12 predicted for an actual 10 gives 2.
    nb::object residuals = minus(aligned[1], aligned[0]);
    // infinities on both sides give NaN
    nb::object present = residuals.attr("notna")().attr("to_numpy")();
    // The mask is a bare array, so it selects by position and pandas does not try to match labels
    // again. Filtering both sides with it drops the actual value whose residual is NaN, which
    // keeps it out of the wMAPE denominator.
    return {getitem(aligned[0], present), getitem(residuals, present)};
}

// Infinite values are refused in our words before the tests (statsmodels
// and SciPy would refuse them in theirs, or fail to converge): how many, and
// the label of the first (`holder` is the sentence's subject and verb).
// Series that hold no numbers are left to the tests.
void refuse_infinite(nb::handle series, const char *holder, const char *tests) {
    nb::object infinite;
    try {
        // isinf raises TypeError for an object array, such as one of strings. That error is the
        // sign of non-numeric data and ends the check quietly; other errors go on to the caller.
        infinite = imp("numpy.isinf")(series.attr("to_numpy")());
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        return;
    }
    Py_ssize_t count = nb::cast<Py_ssize_t>(infinite.attr("sum")());
    // Leaving here matters for the next step: with no infinite value the masked index would be
    // empty and have no item 0.
    if (count == 0) return;
    // Values 1, inf, -inf under labels a, b, c give a count of 2 and the label b, since isinf
    // takes both signs.
    nb::object first = getitem(getitem(series.attr("index"), infinite), 0);
    // Both callers are inside guarded, so this sentence ends up under "error" in the profile's map
    // and in the log.
    raise_value_error(std::string(holder) + " " + std::to_string(count) + " infinite value" +
                      (count == 1 ? "" : "s") + " (the first at " + zq::str(first) + "); " + tests +
                      " take finite numbers only: replace or drop " + (count == 1 ? "it." : "them."));
}

// ------------------------------------------------------------ regularity

nb::object stl_decomposition(nb::handle dataset, nb::handle period, nb::handle date_col, nb::dict kwargs) {
    // The first argument is the name a handler is registered under, and the keys become the
    // handler's keyword arguments. They have to match the Python signature declared in
    // def_regularity, because a handler is written against that.
    nb::object handed = handed_over("regularity_stl_decomposition_profile", dataset,
                                    {{"date_col", date_col}, {"period", period}}, kwargs);
    // The handler's answer is returned as it is, before the dataset is converted. A registered
    // type therefore need not be one that to_series accepts, and its result is not checked for the
    // usual keys.
    if (handed.is_valid()) return handed;
    nb::object series = series_of(dataset);
    // An empty series is an ordinary answer: it carries "message" instead of "error" and nothing
    // is logged.
    if (is_empty(series))
        return result_map({{"trend", empty_list()}, {"seasonal", empty_list()}, {"residual", empty_list()},
                           {"seasonality_ratio", none()}, {"message", text("Empty series")}});
    return guarded(
        "Error in STL Decomposition: ",
        [&]() -> nb::object {
            std::vector<nb::object> fitted_ratio = unpack(seasonal_share(series, period), 2);
            nb::object fitted = fitted_ratio[0];
            // The three lists run over the values left after missing ones were dropped, without
            // labels. Entry i belongs to the i-th value present, which is not row i of the input
            // when there were gaps.
            return result_map({{"trend", tolist(fitted.attr("trend"))},
                               {"seasonal", tolist(fitted.attr("seasonal"))},
                               {"residual", tolist(fitted.attr("resid"))},
                               {"seasonality_ratio", fitted_ratio[1]}});
        },
        [](nb::handle message) -> nb::object {
            return result_map({{"trend", empty_list()}, {"seasonal", empty_list()}, {"residual", empty_list()},
                               {"seasonality_ratio", none()}, {"error", nb::borrow(message)}});
        });
}

// The lags from 1 on whose value is strictly above the threshold.
nb::list peaks_of(nb::handle values, nb::handle threshold) {
    // Lag 0 is skipped because a series correlates with itself at exactly 1 and would pass a
    // threshold such as 0.8. For values 1, 0.9, 0.8, 0.95 and threshold 0.8 the peaks are 1 and 3.
    // Signed values are compared, so a strong negative correlation is no peak, and NaN compares
    // false.
    nb::list peaks;
    Py_ssize_t count = py_len(values);
    for (Py_ssize_t lag = 1; lag < count; ++lag)
        if (py_gt(getitem(values, lag), threshold)) peaks.append(nb::int_(lag));
    return peaks;
}

// Whether the series holds one value at most (missing values aside): it has
// no spread, so its autocorrelation (the autocovariance at each lag over the
// variance) is undefined.
bool is_constant(nb::handle series) { return nb::cast<Py_ssize_t>(series.attr("nunique")()) <= 1; }

// The autocorrelation at lags 0..nlags (statsmodels' acf, which takes at
// most the lags the series has): NaN at every lag for a constant series, as
// statsmodels' division by its zero variance gives, without that division.
nb::object autocorrelation(nb::handle series, nb::handle nlags) {
    // The shortcut below needs a true integer. Python's bool also passes the index check, so it is
    // excluded by name; None, floats and bools are left to statsmodels, which applies its own
    // rules to them.
    if (!is_constant(series) || !PyIndex_Check(nlags.ptr()) || PyBool_Check(nlags.ptr()))
        return kw_call(imp("statsmodels.tsa.stattools.acf"), {series}, {{"nlags", nlags}});
    // -1 is both a possible lag count and the sign of a failed conversion, so the pending error
    // decides which it is. A number too large for the type raises OverflowError instead of being
    // cut off.
    Py_ssize_t asked = PyNumber_AsSsize_t(nlags.ptr(), PyExc_OverflowError);
    if (asked == -1 && PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t lags = std::min<Py_ssize_t>(asked, py_len(series) - 1);
    // Five equal values with nlags 10 give min(10, 4) = 4 and so five NaN entries, lags 0 to 4. A
    // negative nlags is raised to 0 and leaves the single entry for lag 0.
    return kw_call(imp("numpy.full"), {nb::int_(std::max<Py_ssize_t>(lags, 0) + 1), imp("numpy.nan")}, {});
}

// The success, empty and failure answers are built here, so they share the same six keys. The
// counts are taken from the peak lists and cannot disagree with them; with empty lists they are 0,
// not None.
nb::dict acf_pacf_map(nb::handle acf_values, nb::handle pacf_values, nb::handle acf_peaks, nb::handle pacf_peaks) {
    return result_map({{"acf_values", nb::borrow(acf_values)}, {"pacf_values", nb::borrow(pacf_values)},
                       {"acf_peaks", nb::borrow(acf_peaks)}, {"pacf_peaks", nb::borrow(pacf_peaks)},
                       {"num_of_acf_peaks", nb::int_(py_len(acf_peaks))},
                       {"num_of_pacf_peaks", nb::int_(py_len(pacf_peaks))}});
}

nb::object acf_pacf_analysis(nb::handle dataset, nb::handle nlags, nb::handle threshold, nb::handle date_col,
                             nb::dict kwargs) {
    nb::object handed = handed_over("regularity_acf_pacf_analysis_profile", dataset,
                                    {{"nlags", nlags}, {"threshold", threshold}, {"date_col", date_col}}, kwargs);
    if (handed.is_valid()) return handed;
    nb::object series = series_of(dataset);
    if (is_empty(series)) return acf_pacf_map(nb::list(), nb::list(), nb::list(), nb::list());
    return guarded(
        "Error in ACF/PACF analysis: ",
        [&]() -> nb::object {
            nb::object acf_values = autocorrelation(series, nlags);
            // Unlike the autocorrelation, this call gets nlags without any clamping. statsmodels
            // refuses more lags than half the sample, and such a refusal discards the ACF values
            // computed just above as well, since the whole map is then replaced.
            nb::object pacf_values = kw_call(imp("statsmodels.tsa.stattools.pacf"), {series}, {{"nlags", nlags}});
            return acf_pacf_map(tolist(acf_values), tolist(pacf_values), peaks_of(acf_values, threshold),
                                peaks_of(pacf_values, threshold));
        },
        [](nb::handle message) -> nb::object {
            // The zero peak counts in this map do not say that the series has no peaks. The added
            // "error" key is what tells a failed analysis from a finished one.
            nb::dict failure = acf_pacf_map(nb::list(), nb::list(), nb::list(), nb::list());
            failure["error"] = message;
            return failure;
        });
}

nb::object statistical_distribution(nb::handle dataset, nb::handle date_col, nb::dict kwargs) {
    nb::object handed = handed_over("regularity_statistical_distribution_profile", dataset, {{"date_col", date_col}},
                                    kwargs);
    if (handed.is_valid()) return handed;
    nb::object series = series_of(dataset);
    // One function answers both the empty input and a failed computation, so a reader of the map
    // meets the same keys in either case. The difference is in the log, where only the failure is
    // recorded.
    auto failure = [](nb::handle message) -> nb::object {
        return result_map({{"mean", none()}, {"variance", none()}, {"skew", none()}, {"error", nb::borrow(message)}});
    };
    if (is_empty(series)) return failure(nb::str("Empty series"));
    return guarded(
        "Error in statistical distribution profiling: ",
        [&]() -> nb::object {
            // pandas divides the variance by n - 1, while seasonal_share uses n: for 1, 2, 3 this
            // gives 1 and not 2/3. A single value has variance NaN, and fewer than three values
            // have skew NaN; neither counts as an error.
            return result_map({{"mean", series.attr("mean")()},
                               {"variance", series.attr("var")()},
                               {"skew", series.attr("skew")()}});
        },
        failure);
}

nb::object stationarity_checks(nb::handle dataset, nb::handle date_col, nb::dict kwargs) {
    nb::object handed = handed_over("regularity_stationarity_checks_profile", dataset, {{"date_col", date_col}}, kwargs);
    if (handed.is_valid()) return handed;
    nb::object series = series_of(dataset);
    auto failure = [](nb::handle message) -> nb::object {
        return result_map({{"adf_stat", none()}, {"adf_pvalue", none()}, {"kpss_stat", none()},
                           {"kpss_pvalue", none()}, {"error", nb::borrow(message)}});
    };
    if (is_empty(series)) return failure(nb::str("Empty series"));
    return guarded(
        "Error in stationarity checks: ",
        [&]() -> nb::object {
            refuse_infinite(series, "The series holds", "the ADF and KPSS tests");
            // With a lag criterion set, adfuller returns six values, of which the statistic and
            // the p-value come first. result_object is false to ask for that plain tuple, which
            // the unpacking by count depends on.
            std::vector<nb::object> adf =
                unpacked(kw_call(imp("statsmodels.tsa.stattools.adfuller"), {series}, {{"autolag", nb::str("AIC")}, {"result_object", nb::bool_(false)}}), 6);
            // The "c" tests for stationarity around a constant level. KPSS takes stationarity as
            // its null hypothesis and ADF takes a unit root, so a small p-value speaks against
            // stationarity here and for it there.
            std::vector<nb::object> kpss =
                unpacked(kw_call(imp("statsmodels.tsa.stattools.kpss"), {series}, {{"regression", nb::str("c")}, {"result_object", nb::bool_(false)}}), 4);
            return result_map({{"adf_stat", adf[0]}, {"adf_pvalue", adf[1]}, {"kpss_stat", kpss[0]},
                               {"kpss_pvalue", kpss[1]}});
        },
        failure);
}

// ------------------------------------------------------------ anomalies

nb::object outlier_labels(nb::handle series, nb::handle outlying) {
    // The result holds index labels, not values or positions: a mask that is true at the second of
    // the labels a, b, c gives ["b"].
    return getitem(series, outlying).attr("index").attr("tolist")();
}

nb::object value_consistency(nb::handle dataset, nb::handle date_col, nb::handle method, nb::handle z_threshold,
                             nb::dict kwargs) {
    nb::object handed = handed_over("anomalies_value_consistency_profile", dataset,
                                    {{"date_col", date_col}, {"method", method}, {"z_threshold", z_threshold}}, kwargs);
    if (handed.is_valid()) return handed;
    nb::object series = series_of(dataset);
    if (is_empty(series))
        return result_map({{"outliers", empty_list()}, {"num_of_outliers", none()}, {"error", text("Empty series")}});
    return guarded(
        "Error in value consistency check: ",
        [&]() -> nb::object {
            // Lowering the case lets "IQR" and "iqr" choose the same rule. A method that is not a
            // string has no lower() and ends in the failure map.
            nb::object chosen = method.attr("lower")();
            nb::object outlying;
            if (py_eq(chosen, nb::str("zscore"))) {
                nb::object mean = series.attr("mean")(), deviation = series.attr("std")();
                // A constant series would be divided by 0 below. A single value has deviation NaN,
                // not 0, so it passes this test; its score is then NaN, compares false and gives
                // no outliers.
                if (py_eq(deviation, nb::int_(0)))
                    return result_map({{"outliers", empty_list()}, {"message", text("No variability in data")}});
                // Ten zeros and one 11 have mean 1 and sample deviation 3.317, so the 11 scores
                // 3.015 and just passes the default threshold of 3. A score cannot exceed (n - 1)
                // / sqrt(n), which is 2.85 for ten values, so shorter series have no outliers at
                // that default.
                nb::object scores = imp("numpy.abs")(divide(minus(series, mean), deviation));
                // The raw comparison is used because it returns a mask with one result per value,
                // where py_gt gives a single truth value.
                outlying = checked(PyObject_RichCompare(scores.ptr(), z_threshold.ptr(), Py_GT));
            } else if (py_eq(chosen, nb::str("iqr"))) {
                // For 1, 2, 3, 4, 100 the quartiles are 2 and 4, the margin is 1.5 * 2 = 3 and the
                // bounds are -1 and 7, so 100 is outlying. A constant series needs no special
                // case: both bounds equal its value, and the comparisons are strict.
                nb::object first = series.attr("quantile")(0.25), third = series.attr("quantile")(0.75);
                nb::object spread = minus(third, first);
                nb::object margin = checked(PyNumber_Multiply(nb::float_(1.5).ptr(), spread.ptr()));
                nb::object lower = minus(first, margin), upper = third + margin;
                nb::object below = checked(PyObject_RichCompare(series.ptr(), lower.ptr(), Py_LT));
                nb::object above = checked(PyObject_RichCompare(series.ptr(), upper.ptr(), Py_GT));
                outlying = checked(PyNumber_Or(below.ptr(), above.ptr()));
            } else {
                // An unknown method counts as an answer, not a failure: it gives a "message" with
                // the name as the caller wrote it, and nothing is logged.
                return result_map({{"outliers", empty_list()},
                                   {"message", nb::str("Invalid method specified: ") + nb::str(method)}});
            }
            nb::object labels = outlier_labels(series, outlying);
            return result_map({{"num_of_outliers", nb::int_(py_len(labels))}, {"outliers", labels}});
        },
        [](nb::handle message) -> nb::object {
            return result_map({{"num_of_outliers", none()}, {"outliers", empty_list()}, {"error", nb::borrow(message)}});
        });
}

nb::object statistical_drift(nb::handle dataset, nb::handle comparison_dataset, nb::handle date_col, nb::dict kwargs) {
    nb::object handed = handed_over("anomalies_statistical_drift_profile", dataset,
                                    {{"comparison_dataset", comparison_dataset}, {"date_col", date_col}}, kwargs);
    if (handed.is_valid()) return handed;
    // The two series are compared as samples and not point by point, so they may differ in length
    // and their labels do not matter.
    nb::object old_series = series_of(dataset), new_series = series_of(comparison_dataset);
    if (is_empty(old_series) || is_empty(new_series))
        return result_map({{"message", text("One or both datasets are empty.")}, {"ks_stat", none()},
                           {"ks_pvalue", none()}, {"t_stat", none()}, {"t_pvalue", none()}});
    return guarded(
        "Error in statistical drift check: ",
        [&]() -> nb::object {
            // The Kolmogorov-Smirnov test responds to any difference between the two
            // distributions, the t-test below to a difference between their means. A change in
            // spread alone can therefore show in the first and not in the second.
            std::vector<nb::object> ks = unpacked(imp("scipy.stats.ks_2samp")(old_series, new_series), 2);
            // Turning equal_var off selects Welch's form, which does not assume equal variances.
            // The reference series comes first, so t_stat is positive when its mean is the higher
            // one.
            std::vector<nb::object> welch = unpacked(
                kw_call(imp("scipy.stats.ttest_ind"), {old_series, new_series}, {{"equal_var", nb::bool_(false)}}), 2);
            return result_map({{"ks_stat", ks[0]}, {"ks_pvalue", ks[1]}, {"t_stat", welch[0]}, {"t_pvalue", welch[1]}});
        },
        [](nb::handle message) -> nb::object {
            return result_map({{"ks_stat", none()}, {"ks_pvalue", none()}, {"t_stat", none()}, {"t_pvalue", none()},
                               {"error", nb::borrow(message)}});
        });
}

// ------------------------------------------------------------ root cause

nb::object residual_diagnostics(nb::handle dataset, nb::handle predictions, nb::handle date_col, nb::handle lags,
                                nb::dict kwargs) {
    nb::object handed = handed_over("rca_residual_diagnostics_profile", dataset,
                                    {{"predictions", predictions}, {"date_col", date_col}, {"lags", lags}}, kwargs);
    if (handed.is_valid()) return handed;
    // Two plain lists pair by position, as both get labels from 0. A list of predictions against a
    // series labelled by dates shares no label with it, leaves no pairs and is answered as empty,
    // just as None is.
    PairedResiduals paired = paired_residuals(series_of(dataset), series_of(predictions));
    nb::object original = paired.actual, residuals = paired.residuals;
    // This map and the one for a failed computation hold the same keys in a different order:
    // "error" comes first here and last there.
    auto failure = [](nb::handle message) -> nb::object {
        return result_map({{"error", nb::borrow(message)}, {"shapiro_pvalue", none()}, {"ljungbox_pvalue", none()},
                           {"adf_pvalue", none()}, {"wMAPE", none()}});
    };
    // without predictions there are no residuals to diagnose
    if (is_empty(residuals) || is_empty(original)) return failure(nb::str("Empty residuals or original data"));
    return guarded(
        "Error in residual diagnostics: ",
        [&]() -> nb::object {
            // the Shapiro-Wilk test takes 3 values, the Ljung-Box test more
            // values than its lag; constant residuals have no distribution or
            // autocorrelation to test: refused before SciPy and statsmodels
            // divide by their zero spread
            refuse_infinite(residuals, "The residuals hold", "the Shapiro-Wilk, Ljung-Box and ADF tests");
            Py_ssize_t count = py_len(residuals);
            // The default lags of 10 needs max(3, 11) = 11 residuals, while lags of 1 still needs
            // 3. If lags is not an integer, the minimum stays at 3 and statsmodels judges the
            // value.
            Py_ssize_t needed = 3;
            if (PyIndex_Check(lags.ptr()) && !PyBool_Check(lags.ptr())) {
                Py_ssize_t lag = PyNumber_AsSsize_t(lags.ptr(), PyExc_OverflowError);
                if (lag == -1 && PyErr_Occurred()) throw nb::python_error();
                needed = std::max<Py_ssize_t>(needed, lag + 1);
            }
            // The count is of paired points, so long inputs can still fall short here when few of
            // their labels match or many values are missing.
            if (count < needed)
                raise_value_error("The residual diagnostics need at least " + std::to_string(needed) +
                                  " residuals (the Shapiro-Wilk test takes 3, the Ljung-Box test at lag " +
                                  zq::str(lags) + " one more than its lag); there are " + std::to_string(count) + ".");
            if (is_constant(residuals))
                raise_value_error("The residuals are constant (" + zq::str(getitem(residuals.attr("iloc"), 0)) +
                                  "): they have no distribution or autocorrelation to test.");
            nb::object shapiro = unpacked(imp("scipy.stats.shapiro")(residuals), 2)[1];
            // Given a bare integer, the Ljung-Box function reports on the lags from 1 up to it. A
            // list with one item asks for that lag alone, so the table has one row, which the
            // lookup at -1 reads.
            nb::list lag_list;
            lag_list.append(lags);
            nb::object table = kw_call(imp("statsmodels.stats.diagnostic.acorr_ljungbox"), {residuals}, {{"lags", lag_list}});
            nb::object ljungbox = getitem(getitem(table, nb::str("lb_pvalue")).attr("iloc"), -1);
            // Item 1 of the result is the p-value; the statistic at item 0 is not reported by this
            // profile.
            nb::object adf =
                unpacked(kw_call(imp("statsmodels.tsa.stattools.adfuller"), {residuals}, {{"autolag", nb::str("AIC")}, {"result_object", nb::bool_(false)}}), 6)[1];
            return result_map({{"shapiro_pvalue", shapiro}, {"ljungbox_pvalue", ljungbox}, {"adf_pvalue", adf},
                               {"wMAPE", weighted_percentage_error(residuals, original)}});
        },
        [](nb::handle message) -> nb::object {
            return result_map({{"shapiro_pvalue", none()}, {"ljungbox_pvalue", none()}, {"adf_pvalue", none()},
                               {"wMAPE", none()}, {"error", nb::borrow(message)}});
        });
}

nb::object model_overfitting_check(nb::handle dataset, nb::handle predictions, nb::handle comparison_dataset,
                                   nb::handle comparison_predictions, nb::handle date_col, nb::dict kwargs) {
    // The key comparison_dataset_predictions follows the Python signature and is longer than the
    // parameter's name here. A handler receives it under the long name.
    nb::object handed = handed_over("rca_model_overfitting_check_profile", dataset,
                                    {{"predictions", predictions},
                                     {"comparison_dataset", comparison_dataset},
                                     {"comparison_dataset_predictions", comparison_predictions},
                                     {"date_col", date_col}},
                                    kwargs);
    if (handed.is_valid()) return handed;
    PairedResiduals train = paired_residuals(series_of(dataset), series_of(predictions));
    // The training and test pairs are aligned separately, so the two series may cover different
    // periods and have different lengths.
    PairedResiduals test = paired_residuals(series_of(comparison_dataset), series_of(comparison_predictions));
    nb::object train_original = train.actual, test_original = test.actual;
    nb::object train_residuals = train.residuals, test_residuals = test.residuals;
    // One empty series out of the four is enough to stop, since a single wMAPE gives nothing to
    // compare. The answer has a "message" and neither of the wMAPE keys.
    for (nb::handle series : {train_residuals, test_residuals, train_original, test_original})
        if (is_empty(series)) return result_map({{"message", text("Empty data provided for model overfitting check")}});
    return guarded(
        "Error in model overfitting check: ",
        [&]() -> nb::object {
            // Inside this function train and test are percentages and hide the paired series of
            // the same names outside it.
            nb::object train = weighted_percentage_error(train_residuals, train_original);
            nb::object test = weighted_percentage_error(test_residuals, test_original);
            // The profile gives no verdict. A training error of 5 beside a test error of 20 points
            // to overfitting, but where to draw the line is left to the reader of the map.
            return result_map({{"wMAPE_train", train}, {"wMAPE_test", test}});
        },
        [](nb::handle message) -> nb::object {
            return result_map({{"wMAPE_train", none()}, {"wMAPE_test", none()}, {"error", nb::borrow(message)}});
        });
}

// Here date_col comes before period, while stl_decomposition has them the other way round. Each
// order follows its own Python signature, and swapping one side would hand the period over as the
// date column.
nb::object seasonality_strength(nb::handle dataset, nb::handle date_col, nb::handle period, nb::dict kwargs) {
    nb::object handed = handed_over("rca_seasonality_strength_check_profile", dataset,
                                    {{"date_col", date_col}, {"period", period}}, kwargs);
    if (handed.is_valid()) return handed;
    nb::object series = series_of(dataset);
    if (is_empty(series)) return result_map({{"error", text("Empty series")}, {"stvr", none()}});
    return guarded(
        "Error in seasonality strength check: ",
        [&]() -> nb::object { return result_map({{"stvr", getitem(seasonal_share(series, period), 1)}}); },
        [](nb::handle message) -> nb::object {
            return result_map({{"stvr", none()}, {"error", nb::borrow(message)}});
        });
}

// ------------------------------------------------------------ binding

Sig profile_signature(Sig sig) { return sig.stars("kwargs").returns("Dict[str, Any]"); }

// The attribute holds what recorded_metric returns, not the bare function. is_builtin_profile
// looks it up again under the metric's __name__ and compares identity, so the name given here must
// be the one given to fn.
void add_profile(nb::module_ &m, const char *name, nb::handle profile) {
    m.attr(name) = recorded_metric(m, NAMES, profile);
}

// The parameters in a signature are listed in the order in which the C++ function takes them, with
// the extra keywords last. The two lists must be changed together, and so must the keys passed to
// handed_over.
void def_regularity(nb::module_ &m) {
    add_profile(m, "regularity_stl_decomposition_profile",
                fn(m, "regularity_stl_decomposition_profile",
                   profile_signature(Sig().at("dataset", "T").at("period", "int", nb::int_(7)).at("date_col", "str", nb::none())),
                   &stl_decomposition,
                   {"", "", "Decompose a univariate time series into trend, seasonality, and residuals using STL."}));
    add_profile(m, "regularity_acf_pacf_analysis_profile",
                fn(m, "regularity_acf_pacf_analysis_profile",
                   profile_signature(Sig().at("dataset", "T").at("nlags", "int", nb::int_(10))
                                         .at("threshold", "float", nb::float_(0.8)).at("date_col", "str", nb::none())),
                   &acf_pacf_analysis,
                   {"", "", "Analyze ACF and PACF to detect periodicities and autocorrelations."}));
    add_profile(m, "regularity_statistical_distribution_profile",
                fn(m, "regularity_statistical_distribution_profile",
                   profile_signature(Sig().at("dataset", "T").at("date_col", "str", nb::none())),
                   &statistical_distribution,
                   {"", "", "Profile the statistical properties of the series (mean, variance, skewness)."}));
    add_profile(m, "regularity_stationarity_checks_profile",
                fn(m, "regularity_stationarity_checks_profile",
                   profile_signature(Sig().at("dataset", "T").at("date_col", "str", nb::none())),
                   &stationarity_checks,
                   {"", "", "Assess stationarity using ADF and KPSS tests."}));
}

// The defaults declared here are what a call without options runs with: z-scores with a threshold
// of 3. The threshold has no effect when the method is iqr.
void def_anomalies(nb::module_ &m) {
    add_profile(m, "anomalies_value_consistency_profile",
                fn(m, "anomalies_value_consistency_profile",
                   profile_signature(Sig().at("dataset", "T").at("date_col", "str", nb::none())
                                         .at("method", "str", nb::str("zscore")).at("z_threshold", "float", nb::float_(3.0))),
                   &value_consistency,
                   {"", "", "Find the outliers of a series by z-score or by the interquartile-range rule."}));
    add_profile(m, "anomalies_statistical_drift_profile",
                fn(m, "anomalies_statistical_drift_profile",
                   profile_signature(Sig().at("dataset", "T").at("comparison_dataset", "T").at("date_col", "str", nb::none())),
                   &statistical_drift,
                   {"", "", "Compare a reference series with a comparison series (Kolmogorov-Smirnov and Welch tests)."}));
}

// The prediction and comparison inputs have no default, so a caller without such data has to pass
// None, which series_of turns into an empty series.
void def_root_cause(nb::module_ &m) {
    add_profile(m, "rca_residual_diagnostics_profile",
                fn(m, "rca_residual_diagnostics_profile",
                   profile_signature(Sig().at("dataset", "T").at("predictions", "T").at("date_col", "str", nb::none())
                                         .a("lags", nb::int_(10))),
                   &residual_diagnostics,
                   {"", "", "Diagnose the residuals of predictions: normality, autocorrelation, stationarity, wMAPE."}));
    add_profile(m, "rca_model_overfitting_check_profile",
                fn(m, "rca_model_overfitting_check_profile",
                   profile_signature(Sig().at("dataset", "T").at("predictions", "T").at("comparison_dataset", "T")
                                         .at("comparison_dataset_predictions", "T").at("date_col", "str", nb::none())),
                   &model_overfitting_check,
                   {"", "", "Compare a model's wMAPE on a training series with that on a test series."}));
    add_profile(m, "rca_seasonality_strength_check_profile",
                fn(m, "rca_seasonality_strength_check_profile",
                   profile_signature(Sig().at("dataset", "Union[List[float], np.ndarray, pd.Series]")
                                         .at("date_col", "str", nb::none()).at("period", "int", nb::int_(7))),
                   &seasonality_strength,
                   {"", "", "The seasonal-to-total variance ratio of an STL decomposition."}));
}

void def_profiles(nb::module_ &m) {
    // This is bound as a plain function and not through add_profile, so it does not become a
    // metric. It is missing from the package's public names as well.
    m.attr("_to_series") = fn(m, "_to_series",
                              Sig().at("data", "Union[List[float], np.ndarray, pd.Series]").returns("pd.Series"),
                              &to_series);
    def_regularity(m);
    def_anomalies(m);
    def_root_cause(m);
}

}  // namespace

namespace zq::metrics {

// The entries are the keys of a successful result; "message" and "error" are left out. They repeat
// the keys written in the profiles above, so a key that is renamed or added there has to be
// changed here too. An unknown name gives an empty list, which is_builtin_profile relies on.
nb::list profile_sub_metrics(nb::handle name) {
    struct Profile {
        const char *name;
        std::initializer_list<const char *> entries;
    };
    // An initializer_list does not own its items but refers to an array behind it. Making the
    // table static keeps those arrays alive across calls.
    static const Profile profiles[] = {
        {"regularity_stl_decomposition_profile", {"trend", "seasonal", "residual", "seasonality_ratio"}},
        {"regularity_acf_pacf_analysis_profile",
         {"acf_values", "pacf_values", "acf_peaks", "pacf_peaks", "num_of_acf_peaks", "num_of_pacf_peaks"}},
        {"regularity_statistical_distribution_profile", {"mean", "variance", "skew"}},
        {"regularity_stationarity_checks_profile", {"adf_stat", "adf_pvalue", "kpss_stat", "kpss_pvalue"}},
        {"anomalies_value_consistency_profile", {"outliers", "num_of_outliers"}},
        {"anomalies_statistical_drift_profile", {"ks_stat", "ks_pvalue", "t_stat", "t_pvalue"}},
        {"rca_residual_diagnostics_profile", {"shapiro_pvalue", "ljungbox_pvalue", "adf_pvalue", "wMAPE"}},
        {"rca_model_overfitting_check_profile", {"wMAPE_train", "wMAPE_test"}},
        {"rca_seasonality_strength_check_profile", {"stvr"}},
    };
    nb::list entries;
    // A metric's name may be missing or be some other object. Testing the type first keeps the
    // conversion to std::string from failing on it.
    if (!nb::isinstance<nb::str>(name)) return entries;
    std::string wanted = nb::cast<std::string>(name);
    for (const Profile &profile : profiles)
        if (wanted == profile.name)
            for (const char *entry : profile.entries) entries.append(nb::str(entry));
    return entries;
}

// A metric passes when its name is in the table and the module's attribute of that name is this
// very object. A user's function that merely shares the name regularity_acf_pacf_analysis_profile
// fails the second test, so it is not credited with the built-in entries.
bool is_builtin_profile(nb::handle metric) {
    nb::object name = nb::getattr(metric, "__name__", nb::none());
    if (!nb::isinstance<nb::str>(name) || py_len(profile_sub_metrics(name)) == 0) return false;
    // The attribute is read at the time of the call. If it has been replaced since the module was
    // set up, the replacement passes the identity test and the earlier object no longer does.
    return nb::getattr(timeseries_metrics_module.get(), nb::str(name), nb::none()).is(metric);
}

}  // namespace zq::metrics

ZQ_MODULE(init_core_metrics_timeseries_metrics, "zorq_quorvel.core.metrics.timeseries.metrics") {
    // the count is taken after the nine profiles, so a reset keeps them
    def_family(m, NAMES, def_profiles);
    // This has to follow def_family, which puts get_proxy_metric_handler on the module.
    // handed_over reads the lookup at the start of each profile, so the profiles depend on this
    // line having run.
    timeseries_handler_lookup.define(m, m.attr("get_proxy_metric_handler"));
}
