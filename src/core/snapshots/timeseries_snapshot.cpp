// Module zorq_quorvel.core.snapshots.timeseries_snapshot: in-memory snapshots
// of a time series and their metrics scan.
#include "core/pipelines/identify_timeseries_pipeline.h"
#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "core/snapshots/typed_snapshot_support.h"

using namespace zq;
using namespace zq::snapshots;

namespace {

// Gives time-series snapshots their metrics scan and builds the Python classes that carry it. A
// call to the scan first passes the configuration wrapper, which fills in arguments left out, then
// reaches the function below. That function fetches the pipeline class, has the extra keywords
// checked and runs the pipeline on the two datasets held by the snapshot. The module body collects
// methods in one class namespace before it makes the dataclass, so a method has to be registered
// before that step. Identity, fields and manager come from typed_snapshot_support.h.
nb::object scan_timeseries_metrics(nb::handle self, nb::handle issue_storage_limit, nb::handle metric_filter,
                                   nb::handle threshold_lookup, nb::dict kwargs) {
    // The class is looked up on each call and comes first, because the keyword check on the next
    // line needs it to know which keywords are read.
    nb::object pipeline_class = required_pipeline(pipelines_package, "TimeseriesPipeline",
                                                  "time-series metrics analysis");
    // Runs before the pipeline does, so a misspelled keyword such as perod=24 ends in the
    // TypeError that SCAN_DOC describes, not in a long scan with the period still at 7.
    zq::timeseries_pipeline::name_unused_keywords("scan_timeseries_metrics", pipeline_class, kwargs, true);
    nb::dict arguments;
    arguments["dataset"] = self.attr("dataset");
    // This is None for a snapshot created without a comparison or rebuilt by from_json; profiles
    // that need a comparison series are then left out, as SCAN_DOC says.
    arguments["comparison_dataset"] = self.attr("comparison_dataset");
    arguments["issue_storage_limit"] = issue_storage_limit;
    arguments["metric_filter"] = metric_filter;
    // Passed on as given, None included. With {"regularity_stationarity_checks_profile":
    // {"adf_pvalue": (None, 0.05)}} a p-value of 0.30 is above the upper bound and gives
    // adf_pvalue_above_threshold, while the default seasonality bound no longer applies.
    arguments["threshold_lookup"] = threshold_lookup;
    // The extra keywords travel beside the named arguments and are not merged into them here.
    return run_pipeline_frames(pipeline_class, "TimeseriesPipeline", arguments, kwargs);
}

// Becomes the method's Python docstring. Neighbouring literals are joined without a separator, so
// a line lacking its own \n runs into the next one. The lag bound quoted for adfuller works out as
// 12 * 1000**0.25, about 67 lags, at 10**5 points and 12 * 10 = 120 at 10**6.
const char *const SCAN_DOC =
    "Profile the dataset's series with every time-series metric of the registry and report each\n"
    "sub-metric outside its bounds as an issue named <sub-metric>_below_threshold or\n"
    "<sub-metric>_above_threshold.\n\n"
    "Parameters (keywords; those left out come from the configuration, else these defaults):\n"
    "    issue_storage_limit: the most issues kept.\n"
    "    metric_filter=None: the names of the profiles to run (all of the registry by default); a\n"
    "        profile that needs predictions or a comparison series the snapshot lacks is not run.\n"
    "    threshold_lookup=None: a map from profile name to a map from sub-metric to (lower, upper),\n"
    "        None for no bound on that side. A lookup given replaces the defaults whole. A name\n"
    "        in metric_filter or threshold_lookup that names no profile, or no sub-metric a profile\n"
    "        reports, is refused naming the nearest one.\n"
    "    Further keywords reach every profile: period=7 (the season's length in steps for the STL\n"
    "        decomposition of regularity_stl_decomposition_profile and\n"
    "        rca_seasonality_strength_check_profile), nlags=10 and threshold=0.8 (the autocorrelation\n"
    "        peaks), method='zscore' and z_threshold=3.0 (the outliers), lags=10 (the Ljung-Box test).\n"
    "        A keyword that no profile reads is refused (TypeError) naming the nearest one.\n\n"
    "The period is 7 steps (a week of days) unless you pass one; it does not follow the index. When\n"
    "the series' index has a frequency whose natural season is another (hours: period=24, months:\n"
    "period=12, weeks: 52, quarters: 4, business days: 5), the scan warns once naming the period to\n"
    "pass. The series must hold numbers: text, categories or dates are refused.\n\n"
    "Cost on long series: the stationarity profile runs adfuller(s, autolag=\"AIC\"), which fits one\n"
    "regression for every lag count up to 12*(n/100)**0.25, each over all n points: about 100 s and\n"
    "3 GB at 10**5 points, over 7 GB at 10**6, where the other profiles take seconds. For a long\n"
    "series, resample it (series.resample(\"D\").mean()) or leave the profile out with metric_filter.\n"
    "A profile that fails (a MemoryError, a series a test cannot take) gives no values: the scan warns\n"
    "once naming each such profile and its error, logs the same on the pipeline's logger, and tests\n"
    "none of its bounds.\n\n"
    "The default bounds flag a regularity found, not a fault: read each default issue as\n"
    "    seasonality_ratio_above_threshold (above 0.1): the STL seasonal part holds over a tenth\n"
    "        of the variance: the series is seasonal.\n"
    "    num_of_acf_peaks_above_threshold, num_of_pacf_peaks_above_threshold (above 0): the\n"
    "        (partial) autocorrelation has peaks: the series repeats itself at some lags.\n"
    "    adf_pvalue_below_threshold (below 0.05): the augmented Dickey-Fuller test rejects a unit\n"
    "        root: the series is stationary. A trending series passes (its p-value is high).\n"
    "    kpss_pvalue_above_threshold (above 0.05): the KPSS test does not reject stationarity:\n"
    "        the series looks stationary. statsmodels reads this p-value from a table that\n"
    "        covers 0.01 to 0.1; beyond it the value is that end (the true p-value lies beyond).\n"
    "    num_of_outliers_above_threshold (above 0): values outside the outlier rule were found.\n"
    "    ks_pvalue_below_threshold, t_pvalue_below_threshold (below 0.05): the comparison series\n"
    "        differs from the series in distribution or in mean.\n"
    "    shapiro_pvalue_below_threshold, ljungbox_pvalue_below_threshold (below 0.05): the model's\n"
    "        residuals are not normal, or are autocorrelated; adf_pvalue_above_threshold (above\n"
    "        0.05) for the residuals: they are not stationary; wMAPE_above_threshold (above 20):\n"
    "        the weighted error exceeds 20 percent.\n"
    "    wMAPE_train_below_threshold with wMAPE_test_above_threshold (20): the model fits its\n"
    "        training period well and the test period badly: it overfits.\n"
    "    stvr_above_threshold (above 0.2): the seasonality is strong.\n"
    "To flag faults instead (a series that is not stationary), pass a lookup of your own, such as\n"
    "{\"regularity_stationarity_checks_profile\": {\"adf_pvalue\": (None, 0.05)}}.\n\n"
    "Returns (segments, issues, aggregates) as data frames.";

// scan_timeseries_metrics' keyword-only parameters declared as the other
// scans declare them; threshold_lookup is its own
constexpr snapshot_scans::ScanParameters<2> SCAN_PARAMETERS = {&snapshot_scans::shared_parameters::issue_storage_limit,
                                                               &snapshot_scans::shared_parameters::metric_filter};

void def_scan(ClassNs &ns, nb::handle module) {
    // The signature lists self, the two shared parameters, threshold_lookup and kwargs in the
    // order in which the C++ function takes them; a parameter added to one has to be added to the
    // other at the same place.
    nb::object scan = ns.function(
        "scan_timeseries_metrics",
        snapshot_scans::execute_parameters(Sig().self(), SCAN_PARAMETERS, module)
            .kwt("threshold_lookup", "Optional[dict]", nb::none())
            .stars("kwargs")
            .returns("ScanResult"),
        &scan_timeseries_metrics, SCAN_DOC);
    // The wrapped function is what the class gets under this name. Storing the bare one would make
    // an omitted argument skip the configuration and fall straight to the signature's default.
    ns.ns["scan_timeseries_metrics"] = config::use_config_for_missing_args(scan);
}

}  // namespace

ZQ_MODULE(init_core_snapshots_timeseries_snapshot, "zorq_quorvel.core.snapshots.timeseries_snapshot") {
    def_typed_module_names(m);
    ClassNs ns(m, "TimeseriesSnapshot");
    // The class name is given again as text because __eq__ finds the class through this module
    // attribute when it runs; it has to match the attribute set below.
    def_typed_identity(ns, m, "TimeseriesSnapshot");
    def_scan(ns, m);
    // With the shared store, a value written through one snapshot's default store can be read
    // through another's; pass a store of its own to a snapshot that must stay separate.
    m.attr("TimeseriesSnapshot") = ns.make_dataclass(typed_fields(/*shared_store=*/true));
    def_details_manager(m, "TimeseriesSnapshotManager", "TimeseriesSnapshot");
}
