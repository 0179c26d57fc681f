// Module zorq_quorvel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline:
// the pipeline that measures how far the item embeddings of a comparison
// dataset have drifted from those of a base dataset, and reports every
// embeddings metric outside its threshold interval.
//
// Defaults: a caller who gives no interval has each built-in metric tested
// on its own side against a bound measured on the base set itself, since a
// fixed bound cannot serve embeddings of every dimension and sample size (the
// mean of 384 per-dimension differences of two resamples is a few
// thousandths, and a product of 384 box overlaps is near 0 for any two
// samples). The base set is split at random, 20 times, into two parts whose
// sizes stand as the base and comparison sets' do, and each metric is
// measured between the parts: what it gives for two samples of one set.
// `encoding_drift` is flagged above (0.0, upper), upper being the splits' mean
// plus four standard deviations, scaled by sqrt((1/n + 1/m) / (1/a + 1/b)) from
// the parts' sizes a, b to the sets' n, m (the noise of a difference of means);
// `hypercube_iou` is flagged below (lower, 1.0), lower being exp of the mean
// minus four standard deviations of the splits' logarithms (0 when a split's
// boxes do not meet). The metrics' values are as defined; only the intervals
// come from the data. A base set of fewer than 4 rows, a frame that is no
// pandas frame or a metric of a user's keeps the fixed intervals of
// DEFAULT_METRIC_THRESHOLDS: (0.0, 0.1) above and (0.5, 1.0) below.
#include "core/pipelines/embeddings_pipelines/identify_embeddings_drift_issues_pipeline.h"
#include "core/store.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/metric_issue_step_support.h"

#include "host/unused_keywords.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace zq;
namespace ts = zq::threshold_steps;

namespace {

constexpr PackageModule own_module{"zorq_quorvel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline"};
// the steps the module's init makes, for its pipelines to build
ModuleObject calculation_step_class{own_module, "CalculateEmbeddingsDriftMetrics"};
ModuleObject test_step_class{own_module, "TestMetricIssue"};

// ------------------------------------------------------------ TestMetricIssue

void init_test_step(nb::handle self, nb::handle threshold_interval, nb::handle metric_thresholds,
                    nb::handle metrics_list, nb::handle ignore_lower, nb::handle ignore_upper) {
    metric_issue_step::init_step(self, threshold_interval, metric_thresholds, metrics_list, ignore_lower, ignore_upper);
}

// ------------------------------------------------------------ calculation step

void init_calculation(nb::handle self, nb::handle base_embeddings, nb::handle comparison_embeddings,
                      nb::handle index_feature, nb::handle metric_filter, nb::dict kwargs) {
    nb::setattr(self, "base_embeddings", base_embeddings);
    nb::setattr(self, "comparison_embeddings", comparison_embeddings);
    nb::setattr(self, "metric_filter", metric_filter);
    nb::setattr(self, "index_feature", index_feature);
    nb::setattr(self, "kwargs", kwargs);
}

// ------------------------------------------------------------ reference intervals

constexpr int kReferenceSplits = 20;
constexpr double kReferenceDeviations = 4.0;

struct SplitSizes {
    Py_ssize_t first = 0, second = 0;
};

// Parts of the base set's n rows that stand as n to m, each of 2 rows or more.
SplitSizes split_sizes(Py_ssize_t base_rows, Py_ssize_t comparison_rows) {
    double share = (double)base_rows / (double)(base_rows + comparison_rows);
    Py_ssize_t first = (Py_ssize_t)std::llround(share * (double)base_rows);
    first = std::min(std::max<Py_ssize_t>(first, 2), base_rows - 2);
    return {first, base_rows - first};
}

struct Spread {
    double mean = 0, deviation = 0;
    bool finite = true;
};

Spread spread_of(const std::vector<double> &values) {
    Spread spread;
    for (double value : values) spread.finite = spread.finite && std::isfinite(value);
    if (!spread.finite || values.empty()) return spread;
    for (double value : values) spread.mean += value;
    spread.mean /= (double)values.size();
    for (double value : values) spread.deviation += (value - spread.mean) * (value - spread.mean);
    spread.deviation = values.size() > 1 ? std::sqrt(spread.deviation / (double)(values.size() - 1)) : 0.0;
    return spread;
}

// The default interval of each built-in metric of `metrics`, measured on
// splits of the base set (the module's comment gives the rule); a metric
// whose interval cannot be measured is left to DEFAULT_METRIC_THRESHOLDS.
nb::dict reference_intervals(nb::handle module, nb::handle metrics, nb::dict arguments, nb::handle log) {
    nb::dict intervals = nb::borrow<nb::dict>(module.attr("DEFAULT_METRIC_THRESHOLDS").attr("copy")());
    nb::object base = arguments["base_embedding"], comparison = arguments["comparison_embedding"];
    nb::handle frame_class = imp("pandas.DataFrame");
    if (!zq::isinstance(base, frame_class) || !zq::isinstance(comparison, frame_class)) return intervals;
    Py_ssize_t base_rows = py_len(base), comparison_rows = py_len(comparison);
    if (base_rows < 4 || comparison_rows < 1) return intervals;
    SplitSizes sizes = split_sizes(base_rows, comparison_rows);
    std::vector<nb::object> drift, overlap;
    for (nb::handle member : metrics) {
        std::string name = zq::str(member.attr("__name__"));
        if (name == "encoding_drift")
            drift.push_back(nb::borrow(member));
        else if (name == "hypercube_iou")
            overlap.push_back(nb::borrow(member));
    }
    if (drift.empty() && overlap.empty()) return intervals;
    nb::object generator = imp("numpy.random.default_rng")(0);
    nb::object first_part = checked(PySlice_New(nullptr, nb::int_(sizes.first).ptr(), nullptr));
    nb::object second_part = checked(PySlice_New(nb::int_(sizes.first).ptr(), nullptr, nullptr));
    std::vector<double> drifts, log_overlaps;
    bool overlaps_meet = true;
    for (int split = 0; split < kReferenceSplits; ++split) {
        nb::object order = generator.attr("permutation")(base_rows);
        nb::dict call = nb::borrow<nb::dict>(arguments.attr("copy")());
        call["base_embedding"] = getitem(base.attr("iloc"), getitem(order, first_part));
        call["comparison_embedding"] = getitem(base.attr("iloc"), getitem(order, second_part));
        if (!drift.empty())
            drifts.push_back(nb::cast<double>(nb::float_(call_kw(drift.front(), nb::tuple(), call).attr("value"))));
        if (!overlap.empty()) {
            double value = nb::cast<double>(nb::float_(call_kw(overlap.front(), nb::tuple(), call).attr("value")));
            overlaps_meet = overlaps_meet && value > 0;
            log_overlaps.push_back(value > 0 ? std::log(value) : -INFINITY);
        }
    }
    if (!drift.empty()) {
        Spread spread = spread_of(drifts);
        double scale = std::sqrt((1.0 / (double)base_rows + 1.0 / (double)comparison_rows) /
                                 (1.0 / (double)sizes.first + 1.0 / (double)sizes.second));
        if (spread.finite)
            intervals["encoding_drift"] =
                nb::make_tuple(0.0, scale * (spread.mean + kReferenceDeviations * spread.deviation));
    }
    if (!overlap.empty()) {
        Spread spread = spread_of(log_overlaps);
        if (!overlaps_meet)
            intervals["hypercube_iou"] = nb::make_tuple(0.0, 1.0);
        else if (spread.finite)
            intervals["hypercube_iou"] = nb::make_tuple(
                std::min(1.0, std::exp(spread.mean - kReferenceDeviations * spread.deviation)), 1.0);
    }
    log.attr("info")(nb::str("Default intervals measured on {} splits of the base set into {} and {} rows: {}")
                         .format(kReferenceSplits, sizes.first, sizes.second, intervals));
    return intervals;
}

// Every selected metric on the two embeddings frames; the map reaches the
// store only when it is complete.
void execute_calculation(nb::handle module, nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object metrics = ts::selected_members(replaceable(module, "ENCODING_METRICS_REGISTRY", ts::kRegistryRead), self.attr("metric_filter"));
    nb::setattr(self, "metrics", metrics);
    nb::dict arguments;
    arguments["base_embedding"] = self.attr("base_embeddings");
    arguments["comparison_embedding"] = self.attr("comparison_embeddings");
    arguments["index_feature"] = self.attr("index_feature");
    for (auto [name, value] : nb::borrow<nb::dict>(self.attr("kwargs"))) arguments[name] = value;
    nb::dict values;
    for (nb::handle member : metrics)
        values[member.attr("__name__")] = call_kw(member, nb::tuple(), arguments).attr("value");
    nb::dict references = reference_intervals(module, metrics, arguments, log);
    nb::object store = pipeline.attr("store");
    nb::setattr(store, "metrics", values);
    nb::setattr(store, "reference_intervals", references);
    log.attr("info")(nb::str("Computed drift metrics for the encodings dataset {}").format(store.attr("metrics")));
}

// ------------------------------------------------------------ pipeline

// The keywords of a call with the caller's further keywords added; a keyword
// given twice is refused as the interpreter refuses it.
nb::dict with_extras(nb::dict arguments, nb::handle extras, const char *callee) {
    for (auto [name, value] : nb::borrow<nb::dict>(extras)) {
        if (arguments.contains(name))
            raise_type_error(std::string(callee) + "() got multiple values for keyword argument '" + zq::str(name) + "'");
        arguments[name] = value;
    }
    return arguments;
}

void init_pipeline(nb::handle self, nb::handle dataset, nb::handle comparison_dataset,
                   nb::handle issue_storage_limit, nb::handle ignore_lower, nb::handle ignore_upper,
                   nb::handle metric_filter, nb::dict kwargs) {
    if (truthy(ignore_lower) && truthy(ignore_upper))
        raise_value_error("Both the upper and lower threshold cannot be ignored.");
    zq::embeddings_pipeline::name_unused_keywords(zq::str(self.type().attr("__name__")), self.type(), kwargs, false);
    nb::object store = pipeline_store::store_class.get()();
    nb::setattr(self, "dataset", dataset);
    nb::setattr(self, "comparison_dataset", comparison_dataset);
    nb::setattr(self, "metric_filter", metric_filter);
    nb::setattr(self, "ignore_lower_threshold", ignore_lower);
    nb::setattr(self, "ignore_upper_threshold", ignore_upper);
    nb::setattr(self, "kwargs", kwargs);
    nb::dict arguments;
    arguments["store"] = store;
    arguments["issue_storage_limit"] = issue_storage_limit;
    call_kw(pipelines::pipeline_init.get(), nb::make_tuple(self),
            with_extras(arguments, kwargs, "Pipeline.__init__"));
    pipelines::add_tag(self, "Scan encodings drift pipeline.");
}

void init_steps(nb::handle module, nb::handle self) {
    if (truthy(self.attr("steps"))) return;
    nb::object dataset = self.attr("dataset");
    nb::dict calculation;
    calculation["base_embeddings"] = dataset.attr("embedding_values");
    calculation["comparison_embeddings"] = self.attr("comparison_dataset").attr("embedding_values");
    calculation["index_feature"] = dataset.attr("item_identifier");
    calculation["metric_filter"] = self.attr("metric_filter");
    nb::dict test;
    test["metrics_list"] = replaceable(module, "ENCODING_METRICS_REGISTRY", ts::kRegistryRead);
    test["ignore_lower_threshold"] = self.attr("ignore_lower_threshold");
    test["ignore_upper_threshold"] = self.attr("ignore_upper_threshold");
    nb::object extras = self.attr("kwargs");
    nb::list steps;
    steps.append(call_kw(calculation_step_class.get(), nb::tuple(),
                         with_extras(calculation, extras, "CalculateEmbeddingsDriftMetrics")));
    steps.append(call_kw(test_step_class.get(), nb::tuple(), with_extras(test, extras, "TestMetricIssue")));
    nb::setattr(self, "steps", steps);
}

// ------------------------------------------------------------ binding

void def_test_step(ClassNs &step, nb::handle module) {
    nb::object owner = nb::borrow(module);
    step.method("__init__",
                Sig().self()
                    .at("threshold_interval", "Optional[Tuple[float, float]]", nb::none())
                    .at("metric_thresholds", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
                    .at("metrics_list", "List[Callable]", module.attr("_SHARED_EMPTY_METRICS"))
                    .at("ignore_lower_threshold", "bool", nb::bool_(false))
                    .at("ignore_upper_threshold", "bool", nb::bool_(true))
                    .stars("kwargs"),
                [](nb::handle self, nb::handle interval, nb::handle thresholds, nb::handle metrics, nb::handle lower,
                   nb::handle upper, nb::dict) { init_test_step(self, interval, thresholds, metrics, lower, upper); });
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs"),
                [owner](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
                    // the intervals measured on the base set, where the
                    // calculation step left them
                    nb::object measured = nb::getattr(pipeline.attr("store"), "reference_intervals", nb::none());
                    metric_issue_step::execute(owner, self, log, pipeline,
                                               measured.is_none() ? nb::handle() : nb::handle(measured),
                                               "metric_thresholds");
                });
}

void def_calculation_step(ClassNs &step, nb::handle module) {
    nb::object owner = nb::borrow(module);
    step.method("__init__",
                Sig().self().at("base_embeddings", "T").at("comparison_embeddings", "T").at("index_feature", "str")
                    .at("metric_filter", "Optional[List[str]]", nb::none()).stars("kwargs"),
                &init_calculation);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs"),
                [owner](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
                    execute_calculation(owner, self, log, pipeline);
                });
}

void def_pipeline(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.attr("TYPE", nb::str("embeddings-drift-metrics-issue"));
    pipeline.method("__init__",
                    Sig().self()
                        .kwt("dataset", "AbstractEmbeddingsDataset", nb::object())
                        .kwt("comparison_dataset", "AbstractEmbeddingsDataset", nb::object())
                        .kwt("issue_storage_limit", "int", module.attr("DEFAULT_ISSUE_LIMIT"))
                        .kwt("ignore_lower_threshold", "bool", nb::bool_(false))
                        .kwt("ignore_upper_threshold", "bool", nb::bool_(true))
                        .kwt("metric_filter", "Optional[List[str]]", nb::none())
                        .stars("kwargs"),
                    [](nb::handle self, nb::handle dataset, nb::handle comparison, nb::handle limit,
                       nb::handle lower, nb::handle upper, nb::handle filter, nb::dict kwargs) {
                        init_pipeline(self, dataset, comparison, limit, lower, upper, filter, kwargs);
                    });
    pipeline.method("init_steps", Sig().self().returns(nb::none()),
                    [owner](nb::handle self) { init_steps(owner, self); });
    pipeline.method("get_issues_summary", Sig().self().returns("pd.DataFrame"),
                    [](nb::handle self) { return self.attr("store").attr("issues_summary"); });
}

void def_module_names(nb::module_ &m) {
    m.attr("logging") = imp("logging");
    m.attr("T") = imp("typing.TypeVar")("T");
    from_import(m, "zorq_quorvel.core.issues", {"DEFAULT_ISSUE_LIMIT", "IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    from_import(m, "zorq_quorvel.core.metrics.encodings", {"ENCODING_METRICS_REGISTRY"});
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    m.attr("_SHARED_EMPTY_METRICS") = nb::list();
    nb::dict defaults;
    defaults["encoding_drift"] = nb::make_tuple(0.0, 0.1);
    defaults["hypercube_iou"] = nb::make_tuple(0.5, 1.0);
    m.attr("DEFAULT_METRIC_THRESHOLDS") = defaults;
    m.attr("METRICS_WITH_ISSUES_BELOW") = nb::frozenset(nb::make_tuple("hypercube_iou"));
}

}  // namespace

namespace zq::embeddings_pipeline {

void name_unused_keywords(const std::string &callee, nb::handle pipeline_class, nb::dict further, bool refuse) {
    if (further.size() == 0 || (!refuse && KeywordsPassedOn::active())) return;
    // the keywords of the constructors the further keywords reach (the
    // pipeline's, its two steps') and of every encoding metric, which the
    // calculation step hands them to
    nb::set known;
    nb::object calculation = calculation_step_class.get(), test = test_step_class.get();
    for (nb::handle klass : {pipeline_class, nb::handle(calculation), nb::handle(test)})
        if (!add_constructor_keywords(klass, known)) return;
    for (nb::handle metric : replaceable(own_module, "ENCODING_METRICS_REGISTRY", ts::kRegistryRead))
        if (!add_keyword_parameters(metric, 0, known)) return;
    if (refuse)
        zq::refuse_unused_keywords(callee, further, known);
    else
        zq::warn_unused_keywords(callee, further, known);
}

}  // namespace zq::embeddings_pipeline

ZQ_MODULE(init_core_pipelines_embeddings_pipelines_identify_embeddings_drift_issues_pipeline,
          "zorq_quorvel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline") {
    def_module_names(m);
    nb::object step_bases = nb::make_tuple(m.attr("Step"));
    ClassNs pipeline(m, "EmbeddingsDriftScanPipeline", "The Embeddings Drift Pipeline");
    def_pipeline(pipeline, m);
    m.attr("EmbeddingsDriftScanPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
    ClassNs calculation(m, "CalculateEmbeddingsDriftMetrics");
    def_calculation_step(calculation, m);
    calculation_step_class.define(m, calculation.make_abc(step_bases));
    ClassNs test(m, "TestMetricIssue");
    def_test_step(test, m);
    test_step_class.define(m, test.make_abc(step_bases));
}
