// Module zorq_quorvel.core.pipelines.identify_metric_issues_pipeline: the scan
// pipelines that evaluate a model's accuracy metrics, or its bias metrics as
// the absolute difference between the privileged and the unprivileged group,
// on a dataset's validation split and report every value outside its
// threshold interval; and the metric threshold test step that closes them.
//
// Defaults: a caller who gives no interval has each metric tested on its own
// side: an accuracy rate below (0.5, 1.0), a bias difference above
// (0.0, 0.1). A good model then passes, and a poor or a biased one is
// reported.
#include "core/store.h"
#include "core/calculation_handlers.h"
#include "core/metrics/group_differences_support.h"
#include "core/models/model.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/steps/fit_model.h"
#include "core/pipelines/metric_issue_step_support.h"

using namespace zq;
namespace ts = zq::threshold_steps;

namespace {

// Logged by init_pipeline when models::fitted_by_user accepts the given model. It is a warning
// only, so the scan still goes ahead.
const char *const LEAK_WARNING =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";
const char *const ACCURACY_PROTECTED_WARNING =
    "Zorq removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the protected_train or protected_valid fields of each dataset";
// Differs from the accuracy text only in two doubled spaces, so folding the two constants into one
// would change a logged message.
const char *const BIAS_PROTECTED_WARNING =
    "Zorq removed the column encoding the protected attribute values from the dataset. The models are fitted  and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can be "
    "found in the  protected_train or protected_valid fields of each dataset";

constexpr PackageModule metric_issues_module{"zorq_quorvel.core.pipelines.identify_metric_issues_pipeline"};
// the pipelines' steps, as the module's init makes them
ModuleObject test_step_class{metric_issues_module, "TestMetricIssue"};
// These objects exist before the Python classes do: the module init fills them through define, and
// init_steps fetches the class with get() when it builds the steps. That lets the Family constants
// below hold a plain address at static initialisation.
ModuleObject accuracy_step_class{metric_issues_module, "CalculateAccuracyMetrics"};
ModuleObject bias_step_class{metric_issues_module, "CalculateBiasMetrics"};

// The two families, told apart where they differ.
struct Family {
    // Kept as a name rather than an object, because execute_calculation and init_steps each look
    // the registry up on the module when they run.
    const char *registry;         // module attribute of the registry
    const char *what;             // "accuracy" or "bias", in messages
    const char *tag;              // the pipeline's store tag
    const char *protected_warning;
    // Decides which error wins when both are wrong. With no dataset and both ignore flags set, the
    // accuracy pipeline complains about the flags and the bias pipeline about the dataset.
    bool dataset_checked_first;   // the bias pipeline checks its dataset before its flags
    const ModuleObject *calculation;  // the calculation step's class
    // These are only the annotations shown in the signature. The checks actually made on the
    // arguments are in check_pipeline_arguments.
    const char *dataset_type;     // the constructor's declared types of `dataset` and `model`
    const char *model_type;
};

// The functions below tell the families apart by address, as in &family == &ACCURACY. Pass these
// constants by reference or pointer: a copy of ACCURACY would compare unequal and take the bias
// branch in execute_calculation.
const Family ACCURACY{"ACCURACY_METRICS_REGISTRY", "accuracy", "scan accuracy metrics pipeline",
                      ACCURACY_PROTECTED_WARNING, false, &accuracy_step_class, "AbstractDataset",
                      "Optional[BaseModel]"};
const Family BIAS{"BIAS_METRICS_REGISTRY", "bias", "scan bias metrics pipeline", BIAS_PROTECTED_WARNING, true,
                  &bias_step_class, "BiasDataset", "Model"};

// A field of the bias parameters, None without them.
nb::object bias_field(nb::handle bias_params, const char *field) {
    // A parameters object that lacks the field also gives None, so callers cannot tell a missing
    // field from missing parameters.
    return bias_params.is_none() ? nb::none() : nb::getattr(bias_params, field, nb::none());
}

// ------------------------------------------------------------ calculation steps

void init_calculation(const Family &family, nb::handle self, nb::handle metric_filter, nb::handle x, nb::handle pred,
                      nb::handle label, nb::handle protected_values, nb::handle exclude_features,
                      nb::handle bias_params) {
    nb::setattr(self, "x", x);
    nb::setattr(self, "pred", pred);
    nb::setattr(self, "label", label);
    // An empty handle means the step has no such argument, which is how the accuracy step calls
    // this; it then gets no "protected" attribute at all. Python's None is a valid handle and is
    // stored like any other value.
    if (protected_values.is_valid()) nb::setattr(self, "protected", protected_values);
    nb::setattr(self, "bias_params", bias_params);
    nb::setattr(self, "metric_filter", metric_filter);
    // None becomes a new list for each step, so ensure_predictions can hand the attribute to a
    // handler as exclude_labels without testing for None.
    nb::setattr(self, "exclude_features", exclude_features.is_none() ? nb::object(nb::list()) : nb::borrow(exclude_features));
    // Only x and label are required here. A missing pred is accepted, because ensure_predictions
    // can fill it in when the step executes.
    if (x.is_none())
        raise_value_error(std::string("Input feature(s) need to be specified in order to calculate ") + family.what +
                          " metrics.");
    // The two messages differ in the metric name and also in spacing: the accuracy one has two
    // spaces before "calculate".
    if (label.is_none())
        raise_value_error(&family == &ACCURACY
                              ? "Output labels/values need to be specified in order to  calculate accuracy metrics."
                              : "Output labels/values need to be specified in order to calculate bias metrics.");
}

// The predictions, once: through the "predictions" calculation registered for
// the data's own type (which adds them to the data as a column), else the
// pipeline model's predict.
void ensure_predictions(nb::handle self, nb::handle pipeline) {
    // Predictions supplied by the dataset win. As both paths below set pred, executing the same
    // step again also stops here and does not predict twice.
    if (!self.attr("pred").is_none()) return;
    nb::object x = self.attr("x");
    // The lookup key is the exact Python type of x. Py_TYPE returns a borrowed reference, so it is
    // wrapped with nb::borrow, which takes a reference of its own; stealing it would unbalance the
    // type's count.
    nb::object handler =
        calculation::get_calculation_handler(nb::str("predictions"), nb::borrow((PyObject *)Py_TYPE(x.ptr())));
    nb::object model = pipeline.attr("model");
    if (handler.is_none()) {
        // The model is demanded only on this path, where its predict method is the one remaining
        // source of predictions.
        if (model.is_none())
            raise_value_error("The dataset carries no predictions and the pipeline has no model to predict them with.");
        // Here pred holds the values returned by predict and x stays as it was, whereas the
        // handler path below makes pred a column label.
        nb::setattr(self, "pred", model.attr("predict")(x));
        return;
    }
    // The random suffix keeps the new column from clashing with one already in the data, including
    // one added by an earlier run.
    nb::object column = nb::str("predictions_") + nb::str(imp("uuid.uuid4")());
    nb::setattr(self, "pred", column);
    calculation::HandledPredictions handled = calculation::handled_predictions(
        kw_call(handler, {model, x},
                {{"prediction_label", column},
                 {"target_label", self.attr("label")},
                 {"exclude_labels", self.attr("exclude_features")}}),
        handler);
    // x and pred have to change together: pred now names a column, and that column is found in the
    // frame the handler gave back.
    nb::setattr(self, "x", handled.frame);
    nb::setattr(self, "pred", handled.prediction_label);
}

// Calls one registry member on the whole data and takes the "value" attribute of its result. The
// protected and group arguments are None because no groups are compared here; the outcome labels
// come from the bias parameters, or are None without them.
nb::object accuracy_value(nb::handle self, nb::handle member) {
    nb::object bias_params = self.attr("bias_params");
    return kw_call(member, {},
                   {{"data", self.attr("x")},
                    {"pred", self.attr("pred")},
                    {"label", self.attr("label")},
                    {"positive_outcome_label", bias_field(bias_params, "positive_outcome_label")},
                    {"negative_outcome_label", bias_field(bias_params, "negative_outcome_label")},
                    {"protected", nb::none()},
                    {"privileged", nb::none()},
                    {"unprivileged", nb::none()}})
        .attr("value");
}

void execute_calculation(const Family &family, nb::handle module, nb::handle self, nb::handle log,
                         nb::handle pipeline) {
    // Must come first: both branches below read x and pred from the step, and this call may
    // replace both.
    ensure_predictions(self, pipeline);
    // The metric filter is applied here, so only the selected members are computed.
    nb::object metrics = ts::selected_members(replaceable(module, family.registry, ts::kRegistryRead), self.attr("metric_filter"));
    nb::setattr(self, "metrics", metrics);
    nb::dict values;
    if (&family == &ACCURACY) {
        // Results are keyed by the function's __name__, so two selected members sharing a name
        // would leave one entry, that of the later one.
        for (nb::handle member : metrics) values[member.attr("__name__")] = accuracy_value(self, member);
    } else {
        // |privileged - unprivileged| of each, over every validation row: the
        // rates from one grouped count, the other metrics on the rows
        metrics::BiasRows rows{pipeline.attr("store").attr("dataset"),
                               {self.attr("x"), self.attr("pred"), self.attr("label"), self.attr("protected")},
                               self.attr("bias_params")};
        values = metrics::bias_differences(rows, metrics, primitives::Sample());
    }
    nb::object store = pipeline.attr("store");
    // The result goes on the pipeline's store, not just on the step, so it can be reached after
    // this step ends. The log line below reads it back from there.
    nb::setattr(store, "metrics", values);
    log.attr("info")(nb::str("Computed {} metrics for the dataset {}").format(family.what, store.attr("metrics")));
}

// ------------------------------------------------------------ pipelines

struct PipelineArguments {
    // These are borrowed handles, good only while the constructor call that supplied them is
    // running. What is needed later is set as an attribute on the pipeline or its store, which
    // holds its own reference.
    nb::handle dataset, model, refit, bias_params, threshold_lower, threshold_upper, ignore_lower, ignore_upper,
        metric_filter, threshold_lookup;
};

// The interval the caller gave (a missing side takes its usual default), or
// None when the caller gave neither side: each metric then has its own.
nb::object caller_interval(nb::handle lower, nb::handle upper) {
    // The test is for None, not for truth, so a limit of 0.0 counts as given. Examples: (None,
    // None) gives None, (0.7, None) gives (0.7, 1.0), and (None, 0.8) gives (0.5, 0.8).
    if (lower.is_none() && upper.is_none()) return nb::none();
    return nb::make_tuple(lower.is_none() ? nb::object(nb::float_(0.5)) : nb::borrow(lower),
                          upper.is_none() ? nb::object(nb::float_(1.0)) : nb::borrow(upper));
}

// Raises on the first failed check. init_pipeline calls it before setting anything, so a rejected
// call leaves no half-filled pipeline attributes behind.
void check_pipeline_arguments(const Family &family, nb::handle self, const PipelineArguments &given) {
    auto check_flags = [&] {
        if (truthy(given.ignore_lower) && truthy(given.ignore_upper))
            raise_value_error("Both the upper and lower threshold cannot be ignored.");
    };
    auto check_dataset = [&] {
        // This is a truth test, so besides None it turns away a dataset object that Python
        // considers false, such as one whose length is zero. The message takes the name from the
        // object's own type, so a subclass is reported under its own name.
        if (!truthy(given.dataset))
            raise_value_error("A " + zq::str(self.type().attr("__name__")) +
                              " object needs a Dataset object to read data from.");
    };
    if (family.dataset_checked_first) {
        check_dataset();
        check_flags();
    } else {
        check_flags();
        check_dataset();
    }
    // The bias calculation compares two groups and cannot run without knowing them. The accuracy
    // pipeline may omit these parameters, in which case bias_field yields None.
    if (&family == &BIAS && given.bias_params.is_none())
        raise_value_error("A " + zq::str(self.type().attr("__name__")) +
                          " object needs bias parameters naming the protected attribute and its groups.");
}

// The order matters: check the arguments, set the attributes and fill a new store, run the base
// constructor with that store, then tag and log. The attributes that init_steps reads from the
// pipeline are in place before the base constructor runs.
void init_pipeline(const Family &family, nb::handle self, const PipelineArguments &arguments,
                   nb::dict kwargs) {
    const PipelineArguments &given = arguments;
    check_pipeline_arguments(family, self, given);
    nb::setattr(self, "model", given.model);
    nb::setattr(self, "metric_filter", given.metric_filter);
    nb::object store = pipeline_store::store_class.get()();
    nb::setattr(self, "threshold_lookup", given.threshold_lookup);
    nb::setattr(store, "dataset", given.dataset);
    nb::setattr(store, "bias_params", given.bias_params);
    nb::setattr(self, "refit", given.refit);
    nb::setattr(self, "threshold_interval", caller_interval(given.threshold_lower, given.threshold_upper));
    nb::setattr(self, "ignore_lower_threshold", given.ignore_lower);
    nb::setattr(self, "ignore_upper_threshold", given.ignore_upper);
    nb::setattr(store, "model", given.model);
    // Mirrors the TypeError Python raises for a repeated keyword. Without it, the next assignment
    // would silently replace the caller's store with this one.
    if (kwargs.contains("store")) raise_type_error("Pipeline.__init__() got multiple values for keyword argument 'store'");
    kwargs["store"] = store;
    call_kw(pipelines::pipeline_init.get(), nb::make_tuple(self), kwargs);
    pipelines::add_tag(self, family.tag);
    // The logger is fetched only after the base constructor has run, so the warnings cannot be
    // moved up beside the argument checks.
    nb::object log = self.attr("log");
    if (models::fitted_by_user(given.model)) log.attr("warning")(LEAK_WARNING);
    // without bias parameters there is no protected attribute to look for
    nb::object protected_name = bias_field(given.bias_params, "protected");
    // The warning is given when the protected attribute is no longer among the dataset's feature
    // names. A dataset that still lists it as a feature gets no warning.
    if (!given.bias_params.is_none() && !py_contains(given.dataset.attr("feature_names"), protected_name))
        log.attr("warning")(family.protected_warning);
}

void init_steps(const Family &family, nb::handle module, nb::handle self) {
    // Steps that are already there are kept, so a repeated call does not rebuild them, and steps
    // set beforehand take precedence.
    if (truthy(self.attr("steps"))) return;
    nb::object store = self.attr("store");
    nb::object dataset = store.attr("dataset");
    calculation::MetricParams params = calculation::metric_calculation_params(dataset);
    nb::list steps;
    nb::object model = self.attr("model");
    // Fitting is needed only when the dataset has no predictions and there is a model to make
    // them. That gives three steps: fit, calculate, test. With predictions, or without a model,
    // there are two; in the case of neither, ensure_predictions depends on a registered handler.
    if (params.predictions.is_none() && !model.is_none())
        steps.append(kw_call(steps::fit_model_step_class.get(),
                             {dataset.attr("features_training"), dataset.attr("target_training")},
                             {{"refit", self.attr("refit")}}));
    // The keys are passed as keyword arguments, so they must match the parameter names declared in
    // def_accuracy_step and def_bias_step.
    nb::dict calculation;
    calculation["x"] = params.data;
    calculation["metric_filter"] = self.attr("metric_filter");
    calculation["pred"] = params.predictions;
    calculation["label"] = params.target;
    calculation["exclude_features"] = params.exclude_labels;
    calculation["bias_params"] = store.attr("bias_params");
    // Only the bias step's constructor declares this parameter; passing it to the accuracy step
    // would raise a TypeError for an unexpected keyword.
    if (&family == &BIAS) calculation["protected"] = dataset.attr("get_protected_metric_calculation_params")();
    steps.append(call_kw(family.calculation->get(), nb::tuple(), calculation));
    // Goes last, after the step that puts the metrics on the store. Its metrics_list is the
    // registry itself, not narrowed by metric_filter; the filter acts in the calculation step.
    steps.append(kw_call(test_step_class.get(), {},
                         {{"threshold_interval", self.attr("threshold_interval")},
                          {"threshold_lookup", self.attr("threshold_lookup")},
                          {"ignore_lower_threshold", self.attr("ignore_lower_threshold")},
                          {"ignore_upper_threshold", self.attr("ignore_upper_threshold")},
                          {"metrics_list", replaceable(module, family.registry, ts::kRegistryRead)}}));
    // Assigned only once the list is complete. If anything above raises, "steps" remains empty and
    // a later call starts afresh.
    nb::setattr(self, "steps", steps);
}

// ------------------------------------------------------------ binding

void def_test_step(ClassNs &step, nb::handle module) {
    // The lambda below captures this owning reference, so the module stays alive as long as the
    // method that looks names up in it. Capturing the bare handle would not guarantee that.
    nb::object owner = nb::borrow(module);
    // threshold_interval has no default and must be passed, even if as None. init_steps passes
    // None when the caller gave neither limit.
    step.method("__init__",
                Sig().self()
                    .at("threshold_interval", "Optional[Tuple[float, float]]")
                    .at("threshold_lookup", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
                    .at("metrics_list", "List[Callable]", nb::none())
                    .at("ignore_lower_threshold", "bool", nb::bool_(false))
                    .at("ignore_upper_threshold", "bool", nb::bool_(false)),
                &metric_issue_step::init_step);
    // Extra keyword arguments are accepted and dropped. The signature is written out here because,
    // unlike execute_signature, it declares no return annotation.
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs"),
                [owner](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
                    metric_issue_step::execute(owner, self, log, pipeline);
                });
}

// Shared by the two calculation steps. The lambdas bound to it must take self, log, pipeline and
// the keyword dict in this order.
Sig execute_signature() {
    return Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs").returns(nb::none());
}

void def_accuracy_step(ClassNs &step, nb::handle module) {
    nb::object owner = nb::borrow(module);
    step.method("__init__",
                Sig().self().at("metric_filter", "Optional[List[str]]", nb::none()).a("x", nb::none())
                    .a("pred", nb::none()).a("label", nb::none())
                    .at("exclude_features", "Optional[List[str]]", nb::none())
                    .at("bias_params", "BiasParams", nb::none()),
                [](nb::handle self, nb::handle filter, nb::handle x, nb::handle pred, nb::handle label,
                   nb::handle exclude, nb::handle bias_params) {
                    // The empty handle stands for the absent protected argument and keeps
                    // init_calculation from setting that attribute.
                    init_calculation(ACCURACY, self, filter, x, pred, label, nb::handle(), exclude, bias_params);
                });
    step.method("execute", execute_signature(), [owner](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
        execute_calculation(ACCURACY, owner, self, log, pipeline);
    });
}

void def_bias_step(ClassNs &step, nb::handle module) {
    nb::object owner = nb::borrow(module);
    // "protected" sits between label and exclude_features, so the fifth argument after self means
    // something else here than in the accuracy step, where it is exclude_features. Pass these by
    // keyword when handling both steps.
    step.method("__init__",
                Sig().self().at("metric_filter", "List[str]", nb::none()).a("x", nb::none()).a("pred", nb::none())
                    .a("label", nb::none()).a("protected", nb::none())
                    .at("exclude_features", "Optional[List[str]]", nb::none())
                    .at("bias_params", "Optional[BiasParams]", nb::none()),
                [](nb::handle self, nb::handle filter, nb::handle x, nb::handle pred, nb::handle label,
                   nb::handle protected_values, nb::handle exclude, nb::handle bias_params) {
                    init_calculation(BIAS, self, filter, x, pred, label, protected_values, exclude, bias_params);
                });
    step.method("execute", execute_signature(), [owner](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
        execute_calculation(BIAS, owner, self, log, pipeline);
    });
}

// Binds one family's pipeline class; both classes share all the method bodies. The lambdas keep a
// pointer to the family, so it must outlive the class, as the two namespace constants do.
void def_pipeline(ClassNs &pipeline, nb::handle module, const Family &family, const char *type_name) {
    nb::object owner = nb::borrow(module);
    const Family *chosen = &family;
    pipeline.attr("TYPE", nb::str(type_name));
    // The lower limit is ignored by default. A caller who sets only ignore_upper_threshold=True
    // therefore has both flags on and gets the ValueError from check_pipeline_arguments;
    // ignore_lower_threshold=False must be passed along with it. dataset defaults to None, yet the
    // same checks reject None.
    pipeline.method("__init__",
                    Sig().self()
                        .at("dataset", family.dataset_type, nb::none()).at("model", family.model_type, nb::none())
                        .at("refit", "bool", nb::bool_(false)).at("bias_params", "BiasParams", nb::none())
                        .at("threshold_lower", "Optional[float]", nb::none())
                        .at("threshold_upper", "Optional[float]", nb::none())
                        .at("ignore_lower_threshold", "bool", nb::bool_(true))
                        .at("ignore_upper_threshold", "bool", nb::bool_(false))
                        .at("metric_filter", "Optional[List[str]]", nb::none())
                        .at("threshold_lookup", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
                        .stars("kwargs"),
                    [owner, chosen](nb::handle self, nb::handle dataset, nb::handle model, nb::handle refit,
                                    nb::handle bias_params, nb::handle lower, nb::handle upper, nb::handle ignore_lower,
                                    nb::handle ignore_upper, nb::handle filter, nb::handle lookup, nb::dict kwargs) {
                        init_pipeline(*chosen, self,
                                      {dataset, model, refit, bias_params, lower, upper, ignore_lower, ignore_upper,
                                       filter, lookup},
                                      kwargs);
                    });
    pipeline.method("init_steps", Sig().self().returns(nb::none()),
                    [owner, chosen](nb::handle self) { init_steps(*chosen, owner, self); });
    // Reads through the model, so it needs a pipeline that has one: on None the attribute lookup
    // raises an AttributeError. get_model simply returns None in that case.
    pipeline.method("get_model_architecture", Sig().self(),
                    [](nb::handle self) { return self.attr("model").attr("model_architecture"); });
    pipeline.method("get_model_fit", Sig().self(), [](nb::handle self) { return self.attr("model").attr("model_fitted"); });
    pipeline.method("get_model", Sig().self().returns("Model"), [](nb::handle self) { return self.attr("model"); });
    pipeline.method("get_issues_summary", Sig().self().returns("pd.DataFrame"),
                    [](nb::handle self) { return self.attr("store").attr("issues_summary"); });
}

// Must run before the classes are built: the module init takes their bases, Step and Pipeline,
// from the names set here, and the registries named in the Family constants are module attributes
// as well.
void def_module_names(nb::module_ &m) {
    m.attr("logging") = imp("logging");
    from_import(m, "zorq_quorvel.core.issues", {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    from_import(m, "zorq_quorvel.core.metrics.accuracy", {"ACCURACY_METRICS_REGISTRY"});
    from_import(m, "zorq_quorvel.core.metrics.bias", {"BIAS_METRICS_REGISTRY"});
    from_import(m, "zorq_quorvel.core.metrics.metrics", {"metric_diff"});
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.pipelines.steps.fit_model", {"FitModelStep"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    nb::dict defaults;
    // Under these defaults an accuracy of 0.42 lies outside (0.5, 1.0), and a demographic_parity
    // difference of 0.15 lies outside (0.0, 0.1).
    for (const char *name : {"accuracy", "true_pos_rate", "true_neg_rate"}) defaults[name] = nb::make_tuple(0.5, 1.0);
    for (const char *name : {"demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity",
                             "individual_fairness", "individual_fairness_cf"})
        defaults[name] = nb::make_tuple(0.0, 0.1);
    m.attr("DEFAULT_METRIC_THRESHOLDS") = defaults;
    // Holds the same three names as the first loop above. A new rate whose low values are the bad
    // ones belongs in both places.
    m.attr("METRICS_WITH_ISSUES_BELOW") = nb::frozenset(nb::make_tuple("accuracy", "true_pos_rate", "true_neg_rate"));
}

}  // namespace

ZQ_MODULE(init_core_pipelines_identify_metric_issues_pipeline, "zorq_quorvel.core.pipelines.identify_metric_issues_pipeline") {
    def_module_names(m);
    nb::object step_bases = nb::make_tuple(m.attr("Step"));
    ClassNs test(m, "TestMetricIssue");
    def_test_step(test, m);
    // define builds the link that init_steps relies on: until it has run for a step class, the
    // matching get() has no class made here to return.
    test_step_class.define(m, test.make_abc(step_bases));
    ClassNs accuracy_step(m, "CalculateAccuracyMetrics");
    def_accuracy_step(accuracy_step, m);
    accuracy_step_class.define(m, accuracy_step.make_abc(step_bases));
    ClassNs bias_step(m, "CalculateBiasMetrics");
    def_bias_step(bias_step, m);
    bias_step_class.define(m, bias_step.make_abc(step_bases));
    nb::object pipeline_bases = nb::make_tuple(m.attr("Pipeline"));
    ClassNs accuracy(m, "AccuracyMetricsScanPipeline", "The Data Pipeline");
    def_pipeline(accuracy, m, ACCURACY, "accuracy-metrics-issue");
    // The pipeline classes are set as plain module attributes, since no code here needs to fetch
    // them again from C++, unlike the three step classes.
    m.attr("AccuracyMetricsScanPipeline") = accuracy.make(pipeline_bases);
    ClassNs bias(m, "BiasMetricsScanPipeline", "The Data Pipeline");
    def_pipeline(bias, m, BIAS, "bias-metrics-issue");
    m.attr("BiasMetricsScanPipeline") = bias.make(pipeline_bases);
}
