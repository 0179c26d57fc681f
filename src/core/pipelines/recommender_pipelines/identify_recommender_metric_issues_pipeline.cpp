// Module zorq_quorvel.core.pipelines.recommender_pipelines.
// identify_recommender_metric_issues_pipeline: how well a recommender's
// predicted scores match the engagement users showed. One step computes the
// recommender metrics of the registry, the next tests each against its
// interval and reports the issues.
//
// Metrics that compare with a test split (their `pred_test` / `label_test`
// inputs) are left out when the caller gave no test split, so a plain scan
// completes with the metrics of the data it has.
#include "core/metrics/registries_support.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/bias_pipeline_support.h"
#include "core/pipelines/keyword_merge_support.h"
#include "core/pipelines/metric_issue_step_support.h"

using namespace zq;
namespace bp = zq::bias_pipelines;
namespace ts = zq::threshold_steps;

namespace {

constexpr PackageModule own_module{"zorq_quorvel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline"};
// the steps the module's init makes, for its pipelines to build
ModuleObject calculation_step_class{own_module, "CalculateRecommenderAccuracyMetrics"};
ModuleObject test_step_class{own_module, "TestMetricIssue"};

// RECOMMENDER_METRICS_REGISTRY, read at each run: users add metrics to it.
nb::object recommender_metrics_registry() {
    return replaceable(metrics::recommender_metrics_package, "RECOMMENDER_METRICS_REGISTRY", metrics::kMetricRegistry);
}

// ------------------------------------------------------------ metrics step

// The step's default relevance threshold: a score of 4 or more on a 1-5
// rating scale is relevant. Held once, so that the step can tell it from a
// threshold the caller passed (coverage keeps its own unless one is passed).
nb::object default_relevance_threshold() {
    static nb::handle held = nb::float_(4.0).release();
    return nb::borrow(held);
}

void init_calculate(nb::handle self, nb::handle pred, nb::handle label, nb::handle item_metadata,
                    nb::handle relevance_threshold, nb::handle metric_filter, nb::dict kwargs) {
    if (pred.is_none()) raise_value_error("Input dataset needs to have recommendation predictions.");
    if (label.is_none())
        raise_value_error("Output labels/values need to be specified in order to  calculate accuracy metrics.");
    nb::setattr(self, "pred", pred);
    nb::setattr(self, "label", label);
    nb::setattr(self, "item_metadata", item_metadata);
    nb::setattr(self, "relevance_threshold", relevance_threshold);
    nb::setattr(self, "relevance_threshold_given", nb::bool_(!relevance_threshold.is(default_relevance_threshold())));
    nb::setattr(self, "metric_filter", metric_filter);
    nb::setattr(self, "kwargs", kwargs);
}

// The test-split input a metric takes that the caller did not give, or None.
nb::object missing_test_split(nb::handle metric, nb::handle kwargs) {
    nb::object parameters = imp("inspect.signature")(metric).attr("parameters");
    for (const char *name : {"pred_test", "label_test"}) {
        if (!py_contains(parameters, nb::str(name))) continue;
        if (kwargs.attr("get")(name).is_none()) return nb::str(name);
    }
    return nb::none();
}

bool takes_parameter(nb::handle metric, const char *name) {
    return py_contains(imp("inspect.signature")(metric).attr("parameters"), nb::str(name));
}

// The score column of a frame of user, item and score: its first column that
// is neither the user nor the item column, or an invalid object.
nb::object score_column(nb::handle frame, nb::handle user_col, nb::handle item_col) {
    if (!zq::isinstance(frame, imp("pandas.DataFrame"))) return nb::object();
    for (nb::handle column : frame.attr("columns"))
        if (!py_eq(column, user_col) && !py_eq(column, item_col)) return getitem(frame, column);
    return nb::object();
}

// Warns when no score of a frame reaches the relevance threshold: every
// metric that counts relevant items then has none (precision, recall and MAP
// have no value) although nothing is wrong with the recommender, only with a
// threshold of another scale (4.0 suits ratings of 1 to 5, 0.5 scores in
// [0, 1]).
void warn_unreached_threshold(nb::handle log, nb::handle frame, const char *scores, nb::handle threshold,
                              nb::handle user_col, nb::handle item_col, nb::handle judged) {
    nb::object column = score_column(frame, user_col, item_col);
    if (!column.is_valid() || py_len(column) == 0) return;
    nb::object numbers = kw_call(imp("pandas.to_numeric"), {column}, {{"errors", nb::str("coerce")}});
    nb::object highest = numbers.attr("max")(), lowest = numbers.attr("min")();
    if (truthy(imp("pandas.isna")(highest)) || !py_gt(threshold, highest)) return;
    log.attr("warning")(nb::str("scan_accuracy_metrics(): no {} score reaches the relevance threshold {} (the {} scores "
                                "range from {:.4g} to {:.4g}), so {} find no relevant item. Pass "
                                "relevance_threshold= on the scores' scale (such as 0.5 for scores in [0, 1]).")
                            .format(scores, threshold, scores, imp("builtins.float")(lowest),
                                    imp("builtins.float")(highest), nb::str(", ").attr("join")(judged)));
}

void execute_calculate(nb::handle self, nb::handle log, nb::handle pipeline) {
    nb::object registry = recommender_metrics_registry();
    nb::object chosen = ts::selected_members(registry, self.attr("metric_filter"));
    nb::object kwargs = self.attr("kwargs");
    nb::list metrics;
    for (nb::handle metric : chosen) {
        nb::object absent = missing_test_split(metric, kwargs);
        if (absent.is_none())
            metrics.append(metric);
        else
            log.attr("info")(nb::str("Left out {} without {}").format(metric.attr("__name__"), absent));
    }
    nb::setattr(self, "metrics", metrics);
    nb::dict own;
    own["pred"] = self.attr("pred");
    own["label"] = self.attr("label");
    own["item_metadata"] = self.attr("item_metadata");
    own["relevance_threshold"] = self.attr("relevance_threshold");
    // the scan's settings reach both steps: those of the threshold test are
    // no input of a metric (the metrics refuse names they do not know)
    nb::dict inputs;
    for (auto entry : nb::borrow<nb::dict>(kwargs)) {
        std::string name = zq::str(entry.first);
        bool test_setting = false;
        for (const char *setting : {"threshold_interval", "metric_thresholds", "metrics_list", "ignore_lower_threshold",
                                    "ignore_upper_threshold"})
            test_setting = test_setting || name == setting;
        if (!test_setting) inputs[entry.first] = entry.second;
    }
    nb::dict arguments = zq::pipelines::merged_keywords(inputs, own);
    nb::object user_col = arguments.attr("get")("user_col", "user_id"), item_col = arguments.attr("get")("item_col", "item_id");
    // coverage judges the recommendations alone: at the step's default it
    // keeps the threshold of its own, so the scan reports what coverage()
    // gives on the same frames; a threshold the caller passes reaches it
    bool own_coverage_threshold = !truthy(nb::getattr(self, "relevance_threshold_given", nb::bool_(true)));
    nb::list judged;
    for (nb::handle metric : metrics) {
        bool keeps_own = own_coverage_threshold && py_eq(metric.attr("__name__"), nb::str("coverage"));
        if (!keeps_own && takes_parameter(metric, "relevance_threshold")) judged.append(metric.attr("__name__"));
    }
    if (judged.size() > 0) {
        nb::object threshold = self.attr("relevance_threshold");
        warn_unreached_threshold(log, self.attr("pred"), "recommendation", threshold, user_col, item_col, judged);
        warn_unreached_threshold(log, self.attr("label"), "engagement", threshold, user_col, item_col, judged);
    }
    nb::dict values;
    for (nb::handle metric : metrics) {
        nb::dict call = arguments;
        if (own_coverage_threshold && py_eq(metric.attr("__name__"), nb::str("coverage"))) {
            call = nb::borrow<nb::dict>(arguments.attr("copy")());
            call.attr("pop")("relevance_threshold", nb::none());
        }
        values[metric.attr("__name__")] = call_kw(metric, nb::tuple(), call).attr("value");
    }
    nb::setattr(pipeline.attr("store"), "metrics", values);
    log.attr("info")(nb::str("Computed accuracy metrics for the recommender dataset ") + nb::str(values));
}

// ------------------------------------------------------------ test step

// The metric threshold test of the scan pipelines; without a metrics list,
// an empty one of its own.
void init_test(nb::handle self, nb::handle interval, nb::handle thresholds, nb::handle metrics_list,
               nb::handle ignore_lower, nb::handle ignore_upper) {
    nb::object metrics = metrics_list.is_none() ? nb::object(nb::list()) : nb::borrow(metrics_list);
    metric_issue_step::init_step(self, interval, thresholds, metrics, ignore_lower, ignore_upper);
}

// ------------------------------------------------------------ pipeline

bool flag(nb::handle metric_kwargs, const char *name) { return truthy(metric_kwargs.attr("get")(name, false)); }

void init_pipeline(nb::handle self, nb::handle dataset, nb::handle limit, nb::handle metric_kwargs, nb::dict kwargs) {
    nb::object settings = metric_kwargs.is_none() ? nb::object(nb::dict()) : nb::borrow(metric_kwargs);
    // a flag that is not given is false, in the check as in the test step
    if (flag(settings, "ignore_lower_threshold") && flag(settings, "ignore_upper_threshold"))
        raise_value_error("Both the upper and lower threshold cannot be ignored.");
    if (dataset.is_none())
        raise_value_error("A " + zq::str(self.type().attr("__name__")) +
                          " object needs a Dataset object to read data from.");
    nb::object store = pipeline_store::store_class.get()();
    nb::setattr(self, "metric_kwargs", settings);
    nb::setattr(store, "dataset", dataset);
    bp::init_base(self,
                  zq::pipelines::merged_keywords(kwargs, {{"store", store}, {"issue_storage_limit", limit}}));
    pipelines::add_tag(self, "scan recommender accuracy metrics pipeline");
}

void init_pipeline_steps(nb::handle self) {
    if (truthy(self.attr("steps"))) return;
    nb::object dataset = self.attr("store").attr("dataset");
    nb::object settings = self.attr("metric_kwargs");
    nb::list steps;
    steps.append(call_kw(calculation_step_class.get(), nb::tuple(),
                         zq::pipelines::merged_keywords(
                             settings, {{"pred", dataset.attr("recommendation_scores")},
                                        {"label", dataset.attr("engagement_scores")},
                                        {"item_metadata", dataset.attr("item_metadata")},
                                        {"item_col", dataset.attr("item_identifier")},
                                        {"user_col", dataset.attr("user_identifier")}})));
    steps.append(call_kw(test_step_class.get(), nb::tuple(),
                         zq::pipelines::merged_keywords(
                             settings, {{"metrics_list",
                                         recommender_metrics_registry()}})));
    nb::setattr(self, "steps", steps);
}

// ------------------------------------------------------------ binding

void def_calculate(ClassNs &step) {
    step.method("__init__",
                Sig().self().a("pred", nb::none()).a("label", nb::none()).a("item_metadata", nb::none())
                    .at("relevance_threshold", "float", default_relevance_threshold()).a("metric_filter", nb::none()).stars("kwargs"),
                &init_calculate);
    step.method("execute", Sig().self().a("log").a("pipeline").stars("kwargs").returns(nb::none()),
                [](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) { execute_calculate(self, log, pipeline); });
}

void def_test(ClassNs &step, nb::handle module) {
    nb::object owner = nb::borrow(module);
    step.method("__init__",
                Sig().self().a("threshold_interval", nb::none()).a("metric_thresholds", nb::none())
                    .a("metrics_list", nb::none()).at("ignore_lower_threshold", "bool", nb::bool_(false))
                    .at("ignore_upper_threshold", "bool", nb::bool_(false)).stars("kwargs"),
                [](nb::handle self, nb::handle interval, nb::handle thresholds, nb::handle metrics_list,
                   nb::handle ignore_lower, nb::handle ignore_upper, nb::dict) {
                    init_test(self, interval, thresholds, metrics_list, ignore_lower, ignore_upper);
                });
    step.method("execute", Sig().self().a("log").a("pipeline").stars("kwargs").returns(nb::none()),
                [owner](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
                    metric_issue_step::execute(owner, self, log, pipeline, nb::handle(), "metric_thresholds");
                });
}

void def_pipeline(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.attr("TYPE", nb::str("recommender-accuracy-metrics-issue"));
    pipeline.method("__init__",
                    Sig().self().at("dataset", "AbstractRecommenderDataset")
                        .at("issue_storage_limit", "int", module.attr("DEFAULT_ISSUE_LIMIT"))
                        .at("metric_kwargs", "Optional[dict]", nb::none()).stars("kwargs"),
                    &init_pipeline);
    pipeline.method("init_steps", Sig().self(), &init_pipeline_steps);
    pipeline.method("get_issues_summary", Sig().self(), [](nb::handle self) { return self.attr("store").attr("issues_summary"); });
}

}  // namespace

ZQ_MODULE(init_core_pipelines_recommender_pipelines_identify_recommender_metric_issues_pipeline,
          "zorq_quorvel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline") {
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.issues", {"DEFAULT_ISSUE_LIMIT", "IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    // Without an interval from the caller every metric is tested against
    // (0.5, 1.0) on both sides, except the errors: a high mae or rmse is the
    // problem and a low one the aim, so they are tested above 1.0 only (a
    // mean error of a whole point on the rating scale).
    nb::dict defaults;
    for (const char *name : {"mae", "rmse"}) defaults[name] = nb::make_tuple(0.0, 1.0);
    m.attr("DEFAULT_METRIC_THRESHOLDS") = defaults;
    m.attr("METRICS_WITH_ISSUES_BELOW") = nb::frozenset();
    ClassNs calculate(m, "CalculateRecommenderAccuracyMetrics", "Computes the recommender metrics of the registry.");
    def_calculate(calculate);
    calculation_step_class.define(m, calculate.make(nb::make_tuple(m.attr("Step"))));
    ClassNs test(m, "TestMetricIssue", "Tests every metric against its interval.");
    def_test(test, m);
    test_step_class.define(m, test.make(nb::make_tuple(m.attr("Step"))));
    ClassNs pipeline(m, "RecommenderAccuracyMetricsScanPipeline",
                     "Scans a recommender dataset for accuracy metrics outside their intervals.");
    def_pipeline(pipeline, m);
    m.attr("RecommenderAccuracyMetricsScanPipeline") = pipeline.make(nb::make_tuple(m.attr("Pipeline")));
}
