// Module zorq_quorvel.core.pipelines.identify_timeseries_pipeline: scans a
// time series for profile-metric issues. One step computes the profile
// metrics of the registry on the base series (and the comparison series when
// there is one); the next compares every sub-metric of each metric's value
// map with its (lower, upper) bounds.
//
// A metric that needs an input the snapshot does not have (predictions, a
// comparison series) is not called, and a sub-metric without a number is not
// tested, so a series scanned alone completes with what can be computed.
#include "core/pipelines/identify_timeseries_pipeline.h"
#include "core/pipelines/pipeline.h"
#include "core/issues/issues.h"
#include "core/metrics/registries_support.h"
#include "core/metrics/timeseries/metrics.h"
#include "core/pipelines/bias_pipeline_support.h"
#include "core/pipelines/keyword_merge_support.h"
#include "core/pipelines/threshold_steps_support.h"
#include "host/names.h"
#include "host/unused_keywords.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace zq;
namespace bp = zq::bias_pipelines;
namespace ts = zq::threshold_steps;

namespace {

constexpr PackageModule own_module{"zorq_quorvel.core.pipelines.identify_timeseries_pipeline"};
// the steps the module's init makes, for its pipelines to build
ModuleObject calculation_step_class{own_module, "CalculateTimeseriesMetrics"};
ModuleObject test_step_class{own_module, "TestMetricIssue"};

// TIMESERIES_METRICS_REGISTRY, read at each run: users add metrics to it.
nb::object timeseries_metrics_registry() {
    return replaceable(metrics::timeseries_metrics_package, "TIMESERIES_METRICS_REGISTRY", metrics::kMetricRegistry);
}

// ------------------------------------------------------------ default bounds

nb::object bound(double value) { return nb::float_(value); }

// metric -> sub-metric -> (lower, upper); None is no bound on that side.
nb::dict default_threshold_lookup() {
    struct Entry {
        const char *metric, *sub_metric;
        nb::object lower, upper;
    };
    nb::object none = nb::none(), zero = nb::int_(0);
    const Entry entries[] = {
        {"regularity_stl_decomposition_profile", "seasonality_ratio", none, bound(0.1)},
        {"regularity_acf_pacf_analysis_profile", "num_of_acf_peaks", none, zero},
        {"regularity_acf_pacf_analysis_profile", "num_of_pacf_peaks", none, zero},
        {"regularity_stationarity_checks_profile", "adf_pvalue", bound(0.05), none},
        {"regularity_stationarity_checks_profile", "kpss_pvalue", none, bound(0.05)},
        {"anomalies_value_consistency_profile", "num_of_outliers", none, zero},
        {"anomalies_statistical_drift_profile", "ks_pvalue", bound(0.05), none},
        {"anomalies_statistical_drift_profile", "t_pvalue", bound(0.05), none},
        {"rca_residual_diagnostics_profile", "shapiro_pvalue", bound(0.05), none},
        {"rca_residual_diagnostics_profile", "ljungbox_pvalue", bound(0.05), none},
        {"rca_residual_diagnostics_profile", "adf_pvalue", none, bound(0.0499999)},
        {"rca_residual_diagnostics_profile", "wMAPE", none, bound(20.0)},
        {"rca_model_overfitting_check_profile", "wMAPE_train", bound(20.0), none},
        {"rca_model_overfitting_check_profile", "wMAPE_test", none, bound(20.0)},
        {"rca_seasonality_strength_check_profile", "stvr", none, bound(0.2)},
    };
    nb::dict lookup;
    for (const Entry &entry : entries) {
        if (!lookup.contains(entry.metric)) lookup[entry.metric] = nb::dict();
        lookup[entry.metric][entry.sub_metric] = nb::make_tuple(entry.lower, entry.upper);
    }
    return lookup;
}

// ------------------------------------------------------------ metrics step

void init_calculate(nb::handle self, nb::handle dataset, nb::handle comparison, nb::handle metric_filter,
                    nb::dict kwargs) {
    nb::setattr(self, "dataset", dataset);
    nb::setattr(self, "comparison_dataset", comparison);
    nb::setattr(self, "metric_filter", metric_filter);
    nb::setattr(self, "kwargs", kwargs);
}

// The inputs every metric is offered.
nb::dict metric_inputs(nb::handle self) {
    nb::object dataset = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    nb::dict inputs;
    inputs["dataset"] = dataset.attr("data");
    inputs["predictions"] = dataset.attr("predictions");
    inputs["date_col"] = nb::getattr(dataset, "time_identifier", nb::none());
    inputs["comparison_dataset"] = comparison.is_none() ? nb::none() : nb::object(comparison.attr("data"));
    inputs["comparison_dataset_predictions"] =
        comparison.is_none() ? nb::none() : nb::object(comparison.attr("predictions"));
    return inputs;
}

// The first input a metric requires that is absent, or None when it has all.
nb::object missing_input(nb::handle metric, nb::handle inputs) {
    nb::object parameters = imp("inspect.signature")(metric).attr("parameters");
    nb::object empty = imp("inspect.Parameter").attr("empty");
    for (const char *name : {"predictions", "comparison_dataset", "comparison_dataset_predictions"}) {
        nb::object parameter = parameters.attr("get")(name);
        if (parameter.is_none() || !parameter.attr("default").is(empty)) continue;
        if (getitem(inputs, nb::str(name)).is_none()) return nb::str(name);
    }
    return nb::none();
}

// ------------------------------------------------------------ what the series allows

// The series the profiles read from a dataset's data: a pandas Series, or the
// first column of a frame (as the profiles take it); an invalid object for
// data of another kind (a Spark frame, which a handler of its type answers).
nb::object pandas_series(nb::handle data) {
    if (zq::isinstance(data, imp("pandas.Series"))) return nb::borrow(data);
    if (zq::isinstance(data, imp("pandas.DataFrame")) && py_len(data.attr("columns")) > 0)
        return getitem(data.attr("iloc"), nb::make_tuple(checked(PySlice_New(nullptr, nullptr, nullptr)), 0));
    return nb::object();
}

// Refuses a series whose values are no numbers (text, categories, dates):
// every profile would fail on it, each logging a traceback, and the scan
// would complete with no issue.
void require_numeric_series(nb::handle data, const char *which) {
    nb::object series = pandas_series(data);
    if (!series.is_valid()) return;
    std::string kind =
        nb::cast<std::string>(kw_call(imp("pandas.api.types.infer_dtype"), {series}, {{"skipna", nb::bool_(true)}}));
    for (const char *numeric : {"integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"})
        if (kind == numeric) return;
    std::string shown = kind == "string" ? "text" : kind;
    raise_value_error(std::string("The ") + which + " series holds " + shown + " values (dtype " +
                      zq::str(series.attr("dtype")) + "), not numbers: the time-series profiles measure numbers. "
                      "Convert the values to numbers (pd.to_numeric) before the scan, or scan a numeric series.");
}

// The period of the season that a series sampled at the index's frequency
// has by nature (a day of hours: 24; a year of months: 12), and the words
// for it; 0 when the frequency has none or is unknown.
std::pair<long long, const char *> natural_season(nb::handle data) {
    nb::object index = nb::getattr(data, "index", nb::none());
    if (!zq::isinstance(index, imp("pandas.DatetimeIndex"))) return {0, ""};
    nb::object frequency = index.attr("freq");
    if (frequency.is_none() && py_len(index) >= 3) frequency = index.attr("inferred_freq");
    if (frequency.is_none()) return {0, ""};
    nb::object offset = imp("pandas.tseries.frequencies.to_offset")(frequency);
    long long steps = nb::cast<long long>(offset.attr("n"));
    auto is = [&](nb::handle offset_class) { return zq::isinstance(offset, offset_class); };
    if (is(imp("pandas.tseries.offsets.Day"))) return {steps == 1 ? 7 : 0, "weekly"};
    if (is(imp("pandas.tseries.offsets.Tick"))) {
        // a step of a minute or more that divides a day: a daily season
        const long long day = 86400LL * 1000000000LL, minute = 60LL * 1000000000LL;
        long long nanos = nb::cast<long long>(offset.attr("nanos"));
        if (nanos >= minute && nanos < day && day % nanos == 0) return {day / nanos, "daily"};
        return {0, ""};
    }
    bool monthly = is(imp("pandas.tseries.offsets.MonthBegin")) || is(imp("pandas.tseries.offsets.MonthEnd")) ||
                   is(imp("pandas.tseries.offsets.BusinessMonthBegin")) ||
                   is(imp("pandas.tseries.offsets.BusinessMonthEnd"));
    if (steps != 1 && !(steps == 3 && monthly)) return {0, ""};
    if (is(imp("pandas.tseries.offsets.BusinessDay"))) return {5, "weekly"};
    if (is(imp("pandas.tseries.offsets.Week"))) return {52, "yearly"};
    if (monthly) return {steps == 3 ? 4 : 12, "yearly"};
    if (is(imp("pandas.tseries.offsets.QuarterBegin")) || is(imp("pandas.tseries.offsets.QuarterEnd")) ||
        is(imp("pandas.tseries.offsets.BQuarterBegin")) || is(imp("pandas.tseries.offsets.BQuarterEnd")))
        return {4, "yearly"};
    return {0, ""};
}

constexpr long long kDefaultPeriod = 7;

// The seasonal profiles decompose with period 7 unless the caller passes
// period=: where the index's frequency has a season of another length, one
// warning names the period to pass.
void warn_default_period(nb::handle data, nb::handle metrics, nb::handle further) {
    if (py_contains(further, nb::str("period"))) return;
    nb::list seasonal;
    for (nb::handle metric : metrics)
        if (py_contains(imp("inspect.signature")(metric).attr("parameters"), nb::str("period")))
            seasonal.append(metric.attr("__name__"));
    if (seasonal.size() == 0) return;
    auto [season, words] = natural_season(data);
    if (season == 0 || season == kDefaultPeriod) return;
    nb::object frequency = data.attr("index").attr("freqstr");
    if (frequency.is_none()) frequency = data.attr("index").attr("inferred_freq");
    std::string message = "The series is sampled at frequency " + zq::repr(frequency) + ", whose " + words +
                          " season is " + std::to_string(season) + " steps long, but the seasonal decomposition of " +
                          zq::str(nb::str(", ").attr("join")(seasonal)) + " uses period=" +
                          std::to_string(kDefaultPeriod) + " unless you pass one: pass period=" +
                          std::to_string(season) + " to measure that season.";
    imp("warnings.warn")(nb::str(message.c_str()), imp("builtins.UserWarning"));
}

// A profile that failed (or had no values to profile) answers with a map that
// carries "error" and no numbers, so none of its bounds is tested: one
// warning and a line of the pipeline's log name each such profile and its
// error, so that fewer aggregates never pass unseen.
void report_failed_profiles(nb::handle log, nb::handle values) {
    std::string failed;
    size_t count = 0;
    for (auto [name, value] : nb::borrow<nb::dict>(values)) {
        if (!zq::isinstance(value, imp("collections.abc.Mapping")) || !py_contains(value, nb::str("error"))) continue;
        nb::object error = getitem(value, nb::str("error"));
        failed += (count++ ? "; " : "") + zq::str(name) + " (" + zq::str(error) + ")";
    }
    if (count == 0) return;
    std::string message = std::string(count == 1 ? "A time-series profile" : "Time-series profiles") +
                          " gave no values, so none of " + (count == 1 ? "its" : "their") +
                          " bounds was tested: " + failed + ".";
    log.attr("warning")(nb::str(message.c_str()));
    imp("warnings.warn")(nb::str(message.c_str()), imp("builtins.UserWarning"));
}

void execute_calculate(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object chosen = ts::selected_members(timeseries_metrics_registry(),
                                             self.attr("metric_filter"));
    nb::list metrics = ts::as_list(chosen);
    nb::setattr(self, "metrics", metrics);
    nb::dict inputs = metric_inputs(self);
    require_numeric_series(inputs["dataset"], "time");
    if (!inputs["comparison_dataset"].is_none()) require_numeric_series(inputs["comparison_dataset"], "comparison");
    warn_default_period(inputs["dataset"], metrics, self.attr("kwargs"));
    nb::dict arguments = zq::pipelines::merged_keywords(self.attr("kwargs"), inputs);
    nb::dict values;
    for (nb::handle metric : metrics) {
        nb::object absent = missing_input(metric, inputs);
        if (!absent.is_none()) {
            log.attr("info")(nb::str("Skipped time-series metric {} without {}").format(metric.attr("__name__"), absent));
            continue;
        }
        values[metric.attr("__name__")] = call_kw(metric, nb::tuple(), arguments).attr("value");
    }
    nb::setattr(pipeline.attr("store"), "metrics", values);
    log.attr("info")(nb::str("Computed time-series metrics ") + nb::str(values));
    report_failed_profiles(log, values);
}

// ------------------------------------------------------------ test step

void init_test(nb::handle self, nb::handle threshold_lookup, nb::handle metrics_list) {
    nb::setattr(self, "metrics_list", metrics_list.is_none() ? nb::object(nb::list()) : nb::borrow(metrics_list));
    nb::setattr(self, "threshold_lookup",
                truthy(threshold_lookup) ? nb::borrow(threshold_lookup) : nb::object(default_threshold_lookup()));
}

struct SubMetricTest {
    nb::handle module, pipeline;
    nb::dict metrics_lookup{};
    nb::list rows{}, aggregates{};
};

// A value the bounds can be compared with: present, and a real number.
bool testable(nb::handle values, nb::handle sub_metric) {
    if (!py_contains(values, sub_metric)) return false;
    nb::object value = getitem(values, sub_metric);
    return zq::isinstance(value, imp("numbers.Real"));
}

// One sub-metric a run tests: its metric's values, its interval as the
// caller gave it and the interval's ends (either may be None: that side is
// not tested).
struct SubMetric {
    nb::object metric_name, values, name, interval;
    ts::Bounds bounds;
};

void test_sub_metric(SubMetricTest &test, const SubMetric &tested) {
    nb::handle metric_name = tested.metric_name, values = tested.values, sub_metric = tested.name,
               interval = tested.interval;
    const ts::Bounds &ends = tested.bounds;
    nb::object metric = test.metrics_lookup.attr("get")(metric_name);
    nb::object below_name = nb::str(sub_metric) + nb::str("_below_threshold");
    nb::object above_name = nb::str(sub_metric) + nb::str("_above_threshold");
    nb::object aggregate_class = issues::issue_aggregate_class.get();
    nb::object below = kw_call(aggregate_class, {}, {{"name", below_name}, {"metric", metric}, {"threshold", interval}});
    nb::object above = kw_call(aggregate_class, {}, {{"name", above_name}, {"metric", metric}, {"threshold", interval}});
    test.aggregates.append(below);
    test.aggregates.append(above);

    nb::object value = getitem(values, sub_metric);
    nb::object outcome;
    if (!ends.lower.is_none() && py_gt(ends.lower, value)) outcome = below_name;
    if (!ends.upper.is_none() && py_gt(value, ends.upper)) outcome = above_name;
    if (!outcome.is_valid()) {
        zq::issues::add_issue_tested(below);
        zq::issues::add_issue_tested(above);
        return;
    }
    bool is_below = outcome.is(below_name);
    zq::issues::add_issue_tested(is_below ? above : below);
    nb::dict row;
    row["issue"] = outcome;
    row["feature"] = nb::none();
    row["metric"] = sub_metric;
    nb::list segment;
    segment.append(nb::str("all"));
    row["segment"] = segment;
    test.rows.append(row);
    zq::issues::IssueRecord builder;
    builder.name = nb::borrow(outcome);
    builder.with_metric(metric, values);
    builder.segment = nb::str("all");
    builder.threshold = nb::borrow(interval);
    nb::object issue = builder.make();
    pipelines::add_issue(test.pipeline, issue);
    zq::issues::add_issue_found(is_below ? below : above, issue);
}

nb::object summary_frame(nb::handle rows) {
    if (py_len(rows) > 0) return imp("pandas.DataFrame")(rows);
    nb::list columns;
    for (const char *column : {"issue", "feature", "metric", "segment"}) columns.append(nb::str(column));
    return kw_call(imp("pandas.DataFrame"), {}, {{"columns", columns}});
}

void execute_test(nb::handle module, nb::handle self, nb::handle pipeline) {
    SubMetricTest test{module, pipeline};
    test.metrics_lookup = ts::functions_by_name(self.attr("metrics_list"));
    nb::object store = pipeline.attr("store");
    // the intervals of every sub-metric with a value are read before the store
    // or the pipeline changes, so one of the wrong shape leaves both as they were
    nb::object lookup = self.attr("threshold_lookup");
    nb::object metrics = store.attr("metrics");
    std::vector<SubMetric> tested;
    for (nb::handle metric_name : metrics) {
        nb::object values = getitem(metrics, metric_name);
        nb::object sub_bounds = lookup.attr("get")(metric_name, nb::dict());
        if (!nb::hasattr(values, "__contains__")) continue;
        for (nb::handle entry : sub_bounds.attr("items")()) {
            auto [sub_metric, interval] = unpack_to<2>(entry);
            if (!testable(values, sub_metric)) continue;
            ts::Bounds bounds = ts::bounds_of(interval, sub_metric);
            tested.push_back(SubMetric{nb::borrow(metric_name), values, sub_metric, interval, bounds});
        }
    }
    ts::ensure_global_segment(store);
    ts::report_segments(pipeline, test.metrics_lookup.attr("keys")(), ts::OtherSegments::ByMask);
    for (const SubMetric &sub_metric : tested) test_sub_metric(test, sub_metric);
    for (nb::handle aggregate : test.aggregates) pipelines::add_aggregate_issue(pipeline, aggregate);
    nb::setattr(store, "issues_summary", summary_frame(test.rows));
}

// ------------------------------------------------------------ pipeline

void init_pipeline(nb::handle self, nb::handle dataset, nb::handle limit, nb::handle metric_filter,
                   nb::handle threshold_lookup, nb::handle comparison, nb::dict kwargs) {
    zq::timeseries_pipeline::require_known_lookup(threshold_lookup);
    zq::timeseries_pipeline::name_unused_keywords(zq::str(self.type().attr("__name__")), self.type(), kwargs, false);
    nb::object store = pipeline_store::store_class.get()();
    nb::setattr(self, "dataset", dataset);
    nb::setattr(self, "comparison_dataset", comparison);
    nb::setattr(self, "metric_filter", metric_filter);
    nb::setattr(self, "threshold_lookup", threshold_lookup);
    nb::setattr(self, "kwargs", kwargs);
    bp::init_base(self,
                  zq::pipelines::merged_keywords(kwargs, {{"store", store}, {"issue_storage_limit", limit}}));
    pipelines::add_tag(self, "Timeseries pipeline.");
}

void init_pipeline_steps(nb::handle self) {
    if (truthy(self.attr("steps"))) return;
    nb::dict kwargs = nb::borrow<nb::dict>(self.attr("kwargs"));
    nb::list steps;
    steps.append(call_kw(calculation_step_class.get(),
                         nb::make_tuple(self.attr("dataset"), self.attr("comparison_dataset"), self.attr("metric_filter")),
                         kwargs));
    steps.append(call_kw(test_step_class.get(), nb::tuple(),
                         zq::pipelines::merged_keywords(
                             kwargs, {{"metrics_list", timeseries_metrics_registry()},
                                      {"threshold_lookup", self.attr("threshold_lookup")}})));
    nb::setattr(self, "steps", steps);
}

// ------------------------------------------------------------ binding

void def_calculate(ClassNs &step) {
    step.method("__init__", Sig().self().a("dataset").a("comparison_dataset").a("metric_filter", nb::none()).stars("kwargs"),
                &init_calculate);
    step.method("execute", Sig().self().a("log").a("pipeline").stars("kwargs").returns(nb::none()),
                [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) { execute_calculate(self, log, pipeline); });
}

void def_test(ClassNs &step, nb::handle module) {
    nb::object owner = nb::borrow(module);
    step.method("__init__",
                Sig().self().at("threshold_lookup", "Optional[dict]", nb::none()).a("metrics_list", nb::none()).stars("kwargs"),
                [](nb::handle self, nb::handle lookup, nb::handle metrics_list, nb::dict) {
                    init_test(self, lookup, metrics_list);
                });
    step.method("execute", Sig().self().a("log").a("pipeline").stars("kwargs").returns(nb::none()),
                [owner](nb::handle self, nb::handle, nb::handle pipeline, nb::dict) { execute_test(owner, self, pipeline); });
}

void def_pipeline(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.attr("TYPE", nb::str("timeseries-metrics-issue"));
    pipeline.method("__init__",
                    Sig().self().kw("dataset").kwt("issue_storage_limit", "int", module.attr("DEFAULT_ISSUE_LIMIT"))
                        .kwt("metric_filter", "Optional[List[str]]", nb::none()).kw("threshold_lookup")
                        .kw("comparison_dataset", nb::none()).stars("kwargs"),
                    &init_pipeline);
    pipeline.method("init_steps", Sig().self(), &init_pipeline_steps);
    pipeline.method("get_issues_summary", Sig().self(), [](nb::handle self) { return self.attr("store").attr("issues_summary"); });
}

}  // namespace

namespace zq::timeseries_pipeline {

void name_unused_keywords(const std::string &callee, nb::handle pipeline_class, nb::dict further, bool refuse) {
    if (further.size() == 0 || (!refuse && KeywordsPassedOn::active())) return;
    // the constructors' keywords, and those of every metric, which the
    // metrics step hands all further keywords to
    nb::set known;
    if (!add_constructor_keywords(pipeline_class, known)) return;
    for (nb::handle metric : timeseries_metrics_registry())
        if (!add_keyword_parameters(metric, 0, known)) return;
    if (refuse)
        zq::refuse_unused_keywords(callee, further, known);
    else
        zq::warn_unused_keywords(callee, further, known);
}

void require_known_lookup(nb::handle threshold_lookup) {
    if (!truthy(threshold_lookup) || !zq::isinstance(threshold_lookup, imp("collections.abc.Mapping"))) return;
    nb::object registry = timeseries_metrics_registry();
    require_registered_names(threshold_lookup, registry, "threshold_lookup", "metric");
    for (nb::handle metric : registry) {
        nb::object name = metric.attr("__name__");
        if (!py_contains(threshold_lookup, name) || !metrics::is_builtin_profile(metric)) continue;
        nb::object bounds = getitem(threshold_lookup, name);
        if (!zq::isinstance(bounds, imp("collections.abc.Mapping"))) continue;
        nb::list reported = metrics::profile_sub_metrics(name);
        nb::list unknown = unknown_names(bounds, reported);
        if (unknown.size() == 0) continue;
        bool one = unknown.size() == 1;
        raise_value_error(std::string("threshold_lookup names ") + (one ? "a sub-metric" : "sub-metrics") + " that " +
                          zq::repr(name) + " does not report: " + reprs_with_nearest(unknown, reported) +
                          ". It reports: " + joined_reprs(reported, SIZE_MAX) + ".");
    }
}

}  // namespace zq::timeseries_pipeline

ZQ_MODULE(init_core_pipelines_identify_timeseries_pipeline, "zorq_quorvel.core.pipelines.identify_timeseries_pipeline") {
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.issues", {"DEFAULT_ISSUE_LIMIT", "IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    m.attr("DEFAULT_THRESHOLD_LOOKUP") = default_threshold_lookup();
    ClassNs calculate(m, "CalculateTimeseriesMetrics", "Computes the time-series profile metrics of the registry.");
    def_calculate(calculate);
    calculation_step_class.define(m, calculate.make(nb::make_tuple(m.attr("Step"))));
    ClassNs test(m, "TestMetricIssue", "Tests the sub-metrics of every metric against their bounds.");
    def_test(test, m);
    test_step_class.define(m, test.make(nb::make_tuple(m.attr("Step"))));
    ClassNs pipeline(m, "TimeseriesPipeline", "Scans a time series for profile-metric issues.");
    def_pipeline(pipeline, m);
    m.attr("TimeseriesPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
