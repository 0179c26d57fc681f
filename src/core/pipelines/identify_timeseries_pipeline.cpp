// Module zorq_quorvel.core.pipelines.identify_timeseries_pipeline: scans a
// time series for profile-metric issues. One step computes the profile
// metrics of the registry on the base series (and the comparison series when
// there is one); the next compares every sub-metric of each metric's value
// map with its (lower, upper) bounds.
//
// A metric that needs an input the snapshot does not have (predictions, a
// comparison series) is not called, and a sub-metric without a number is not
// tested, so a series scanned alone completes with what can be computed.
#include "core/issues/issues.h"
#include "core/metrics/registries_support.h"
#include "core/pipelines/bias_pipeline_support.h"
#include "core/pipelines/keyword_merge_support.h"
#include "core/pipelines/threshold_steps_support.h"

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

void execute_calculate(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object chosen = ts::selected_members(timeseries_metrics_registry(),
                                             self.attr("metric_filter"));
    nb::list metrics = ts::as_list(chosen);
    nb::setattr(self, "metrics", metrics);
    nb::dict inputs = metric_inputs(self);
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
    nb::object builder{};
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
        below.attr("add_issue_tested")();
        above.attr("add_issue_tested")();
        return;
    }
    bool is_below = outcome.is(below_name);
    (is_below ? above : below).attr("add_issue_tested")();
    nb::dict row;
    row["issue"] = outcome;
    row["feature"] = nb::none();
    row["metric"] = sub_metric;
    nb::list segment;
    segment.append(nb::str("all"));
    row["segment"] = segment;
    test.rows.append(row);
    nb::object builder = test.builder;
    builder.attr("reset")();
    builder.attr("add_issue_name")(outcome);
    builder.attr("add_metric")(metric, values);
    builder.attr("add_segment")("all");
    builder.attr("add_threshold")(interval);
    nb::object issue = builder.attr("build")();
    test.pipeline.attr("add_issue")(issue);
    (is_below ? below : above).attr("add_issue_found")(issue);
}

nb::object summary_frame(nb::handle rows) {
    if (py_len(rows) > 0) return imp("pandas.DataFrame")(rows);
    nb::list columns;
    for (const char *column : {"issue", "feature", "metric", "segment"}) columns.append(nb::str(column));
    return kw_call(imp("pandas.DataFrame"), {}, {{"columns", columns}});
}

void execute_test(nb::handle module, nb::handle self, nb::handle pipeline) {
    SubMetricTest test{module, pipeline};
    test.builder = issues::issue_builder_class.get()();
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
    for (nb::handle aggregate : test.aggregates) pipeline.attr("add_aggregate_issue")(aggregate);
    nb::setattr(store, "issues_summary", summary_frame(test.rows));
}

// ------------------------------------------------------------ pipeline

void init_pipeline(nb::handle self, nb::handle dataset, nb::handle limit, nb::handle metric_filter,
                   nb::handle threshold_lookup, nb::handle comparison, nb::dict kwargs) {
    nb::object store = pipeline_store::store_class.get()();
    nb::setattr(self, "dataset", dataset);
    nb::setattr(self, "comparison_dataset", comparison);
    nb::setattr(self, "metric_filter", metric_filter);
    nb::setattr(self, "threshold_lookup", threshold_lookup);
    nb::setattr(self, "kwargs", kwargs);
    bp::init_base(self,
                  zq::pipelines::merged_keywords(kwargs, {{"store", store}, {"issue_storage_limit", limit}}));
    self.attr("add_tag")("Timeseries pipeline.");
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
