// Module zorq_quorvel.core.pipelines.identify_drift_pipeline: the pipelines
// that measure how far a comparison dataset has drifted from a base dataset,
// feature by feature or on the target, with every drift measure, and report
// every value outside its threshold interval; and their test steps.
//
// Defaults: a caller who gives no interval has each measure tested on its
// drift side (psi above (0.0, 0.2), Jensen-Shannon above (0.0, 0.1), the
// Kolmogorov-Smirnov p-value below (0.05, 1.0)), so identical data pass and
// real drift is reported.
#include "core/datasets/dataset_arguments_support.h"
#include "core/datasets/utils.h"
#include "core/datasets/drift_aggregates_support.h"
#include "core/measures/drift_measures.h"
#include "core/pipelines/drift_issue_step_support.h"
#include "core/pipelines/drift_pipeline_support.h"
#include "core/pipelines/pipeline.h"

using namespace zq;
namespace ts = zq::threshold_steps;
namespace dp = zq::drift_pipelines;

namespace {

// Measures drift between a base and a comparison dataset, for the features they share or for the
// target, and has the values tested against thresholds. Both pipelines have one shape: the
// constructor checks and keeps the arguments, then a calculation step and a test step are built
// from them. The two steps communicate through the store, under drift_measures for features and
// target_drift_measure_values for the target, so the calculation must run before the test.
// Argument handling, keyword splitting, the reduction of records to values and the making of test
// steps are shared by both.
constexpr PackageModule identify_drift_module{"zorq_quorvel.core.pipelines.identify_drift_pipeline"};
// the steps the two pipelines build, as the module's init makes them
ModuleObject feature_test_class{identify_drift_module, "TestDriftMeasureIssue"};
ModuleObject target_test_class{identify_drift_module, "TestTargetDriftMeasureIssue"};
ModuleObject feature_calculation_class{identify_drift_module, "CalculateDriftMetricsStep"};
ModuleObject target_calculation_class{identify_drift_module, "CalculateTargetDriftMetricsStep"};

// The third string has to match the store attribute the calculation step writes, here
// drift_measures, and the second the keyword under which test_step passes the measure list.
// def_test_step keeps the address of this object, so it must live as long as the module's classes.
const drift_issue_step::Kind FEATURE_TEST{"feature_drift", "drift_measures", "drift_measures",
                                          "Identifying drift measure issues.", true, ts::OtherSegments::Zero};
const drift_issue_step::Kind TARGET_TEST{"target_drift", "drift_measures", "target_drift_measure_values",
                                         "Identifying target drift measure issues.", false, ts::OtherSegments::Zero};

// ------------------------------------------------------------ calculation steps

// The names in both datasets' features (in the base dataset's order),
// narrowed to the names asked for.
nb::list common_features(nb::handle datasets, nb::handle features) {
    // Walks the base's names, which fixes the order, and looks them up in a set of the
    // comparison's names. With base a, b, c and comparison c, a the result is a, c; narrowed to c
    // it is c alone. The last test of the condition drops a name the base lists twice.
    dp::DatasetPair pair = dp::dataset_pair(datasets);
    nb::object comparison_names = nb::set(pair.comparison.attr("feature_names"));
    nb::list common;
    for (nb::handle name : pair.base.attr("feature_names"))
        if (py_contains(comparison_names, name) && (features.is_none() || py_contains(features, name)) &&
            !py_contains(common, name))
            common.append(name);
    // An empty result stops the step at construction, before anything is measured. The message
    // depends on whether a list was asked for; an empty list matches no name and so ends here with
    // the second one.
    if (py_len(common) < 1)
        raise_value_error(features.is_none()
                              ? "Cannot run feature drift as the datasets  have no features in common."
                              : "Cannot run feature drift as the datasets  have no features in common present in  "
                                "specified feature list.");
    return common;
}

void init_feature_calculation(nb::handle self, nb::handle datasets, nb::handle measures, nb::handle features,
                              nb::dict kwargs) {
    // A features argument of None, the step's default, is resolved to the list of common names
    // here, so execution has a definite list to work with. The price is that both datasets are
    // asked for their feature names at construction.
    nb::setattr(self, "kwargs", kwargs);
    nb::setattr(self, "datasets", datasets);
    nb::setattr(self, "drift_measures", measures);
    nb::setattr(self, "features", common_features(datasets, features));
}

void init_target_calculation(nb::handle self, nb::handle datasets, nb::handle measures, nb::dict kwargs) {
    // Unlike the feature step, this one reads nothing from the datasets until it executes.
    nb::setattr(self, "datasets", datasets);
    nb::setattr(self, "drift_measures", measures);
    nb::setattr(self, "kwargs", kwargs);
}

// The step's keywords split: the bin count the pipeline hands its step
// (passed on to the measures' own functions) and the measure keywords.
struct StepKeywords {
    // Holds the keywords meant for the measures. number_of_bins is kept out of it and travels in
    // calls.passed_on.
    nb::dict measure;
    drift_aggregates::Calls calls;
};

// Given number_of_bins as 10 and one further keyword, calls.passed_on receives the 10 and measure
// receives the other. The step's own dict is read and not changed, so each execution can split it
// afresh.
StepKeywords step_keywords(nb::handle kwargs) {
    StepKeywords split;
    split.calls.breakpoints_at_info = true;
    for (auto [name, value] : nb::borrow<nb::dict>(kwargs)) {
        if (zq::str(name) == "number_of_bins")
            split.calls.passed_on[name] = value;
        else
            split.measure[name] = value;
    }
    return split;
}

// The measures' values by name, from the records the measures return.
nb::dict values_of(nb::handle records, nb::handle drift_measures) {
    // The records come keyed by name, while measured_value is also given the function behind the
    // record, which the map built from the measure list supplies. Where the map lacks a name, the
    // name itself takes the function's place.
    nb::dict values;
    nb::dict by_name = ts::functions_by_name(drift_measures);
    for (auto [name, record] : nb::borrow<nb::dict>(records)) {
        dp::NamedValue measured = dp::measured_value(record, by_name.contains(name) ? by_name[name] : name);
        // The key is the name found in the record, which may differ from the key it came under. If
        // two records carry one name, the later value replaces the earlier.
        values[measured.name] = measured.value;
    }
    return values;
}

// The measures of every common feature (the built-in ones from the datasets'
// aggregates over every row, where the datasets' rows are).
void execute_feature_calculation(nb::handle self, nb::handle log, nb::handle pipeline) {
    // Stands ahead of the measuring and logs its count after it; keep that order, so that the
    // count covers the measures' work.
    measures::ExactKsFallbacks fallbacks;
    auto [base, comparison] = dp::dataset_pair(self.attr("datasets"));
    nb::object store = pipeline.attr("store");
    // Sees to the segment of the whole base dataset in the store before any value is written
    // there.
    ts::ensure_global_segment_of(store, base);
    StepKeywords keywords = step_keywords(self.attr("kwargs"));
    nb::object drift_measures = self.attr("drift_measures");
    // One call measures the whole feature list, with the measures' keywords and the passed-on bin
    // count as separate arguments. Its result holds, for each feature, the records of the
    // measures.
    nb::dict records = drift_aggregates::measure_features(base, comparison, self.attr("features"), drift_measures, log,
                                                          keywords.measure, primitives::Sample(), keywords.calls);
    nb::dict values;
    // Leaves two levels of plain values, feature and then measure name: a psi record for a feature
    // age becomes values["age"]["psi"].
    for (auto [name, measured] : records) values[name] = values_of(measured, drift_measures);
    // Takes the place of what the store held under this name, such as the empty dict set_common
    // gives as a default.
    nb::setattr(store, "drift_measures", values);
    fallbacks.log_count(log, "column");
    log.attr("info")(nb::str("Calculated drift measures. {}").format(values));
}

// Follows the course of execute_feature_calculation, with the target in place of the feature list,
// and reads its datasets, measures and keywords from the step in the same way.
void execute_target_calculation(nb::handle self, nb::handle log, nb::handle pipeline) {
    measures::ExactKsFallbacks fallbacks;
    auto [base, comparison] = dp::dataset_pair(self.attr("datasets"));
    nb::object store = pipeline.attr("store");
    ts::ensure_global_segment_of(store, base);
    StepKeywords keywords = step_keywords(self.attr("kwargs"));
    nb::object drift_measures = self.attr("drift_measures");
    nb::dict records = drift_aggregates::measure_target(base, comparison, drift_measures, log, keywords.measure,
                                                        keywords.calls, primitives::Sample());
    // One level flatter than the feature values, since there is a single target: measure names
    // lead directly to values. A reader written for the one shape cannot take the other.
    nb::setattr(store, "target_drift_measure_values", values_of(records, drift_measures));
    fallbacks.log_count(log, "column");
    log.attr("info")("Calculated target drift measures.");
}

// ------------------------------------------------------------ pipelines

struct DriftArguments {
    // Borrowed handles, filled by position in def_feature_pipeline and def_target_pipeline. They
    // share one type, so a changed order would still compile and hand arguments to the wrong
    // fields. ignore_upper comes before ignore_lower here, and store comes last.
    nb::handle parent, datasets, measures, threshold_lower, threshold_upper, threshold_lookup, ignore_upper,
        ignore_lower, store;
};

// What both pipelines set before the base constructor runs; returns the store.
nb::object set_common(nb::handle module, nb::handle self, const DriftArguments &given, nb::dict kwargs) {
    // Expects its callers to have checked the datasets and flags already. The store is returned
    // and not set on self, because it goes to the base constructor as an argument.
    nb::setattr(self, "drift_measures", dp::measures_or_registered(module, given.measures));
    nb::setattr(self, "kwargs", kwargs);
    nb::object store = dp::chosen_store(given.store, given.parent);
    dp::set_datasets(self, given.datasets);
    nb::setattr(self, "threshold_lookup", given.threshold_lookup);
    nb::setattr(self, "threshold_interval", dp::caller_interval(given.threshold_lower, given.threshold_upper, 0.5, 1.0));
    store.attr("set_default")("drift_measures", nb::dict());
    return store;
}

void init_feature_pipeline(nb::handle module, nb::handle self, const DriftArguments &given, nb::handle features,
                           nb::handle number_of_bins, nb::dict kwargs) {
    nb::setattr(self, "ignore_lower", given.ignore_lower);
    nb::setattr(self, "ignore_upper", given.ignore_upper);
    // Must come before set_common, which takes the pair apart. The test catches an empty tuple as
    // well as None.
    if (!truthy(given.datasets))
        raise_value_error("An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data.");
    dp::check_flags(given.ignore_upper, given.ignore_lower);
    nb::setattr(self, "number_of_bins", number_of_bins);
    // Sets the datasets on self, and the feature code below reads dataset1 from there, so this
    // call cannot be moved beneath it.
    nb::object store = set_common(module, self, given, kwargs);
    // the scans' check of feature names, on the pipeline's road too
    if (!features.is_none() && truthy(features))
        datasets::require_known_features(self.attr("dataset1"), features, "IdentifyFeatureDriftPipeline", "features");
    // None becomes the full list of the base dataset's names, which common_features later cuts to
    // those the comparison dataset has too. An empty list is kept as it is: it skips the check
    // above and raises in common_features, when the calculation step is built.
    nb::setattr(self, "features", features.is_none() ? nb::object(self.attr("dataset1").attr("feature_names"))
                                                     : nb::borrow(features));
    dp::init_base_pipeline(self, store, given.parent, kwargs);
}

// Differs from the feature pipeline in its keywords: they stay in self.kwargs, which
// init_target_steps copies into the calculation step.
void init_target_pipeline(nb::handle module, nb::handle self, const DriftArguments &given, nb::dict kwargs) {
    if (!truthy(given.datasets))
        raise_value_error(
            "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data.");
    dp::check_flags(given.ignore_upper, given.ignore_lower);
    nb::setattr(self, "ignore_lower", given.ignore_lower);
    nb::setattr(self, "ignore_upper", given.ignore_upper);
    nb::object store = set_common(module, self, given, kwargs);
    // the further keywords reach the measures, not the base constructor
    pipelines::warn_keywords_no_measure_reads(self, kwargs);
    // The empty list counts as false, so init_target_steps does not take it for steps already made
    // and builds its own pair.
    kw_call(pipelines::pipeline_init.get(), {self},
            {{"steps", nb::list()}, {"store", store}, {"parent_pipeline", given.parent}});
}

// Translates the pipeline's attributes to the step's parameter names, for example ignore_upper to
// ignore_upper_threshold. Passing by keyword makes the call independent of the order in
// test_step_signature. The class is taken from its handle at this call, not at load.
nb::object test_step(const ModuleObject &step_class, nb::handle self) {
    return kw_call(step_class.get(), {},
                   {{"threshold_interval", self.attr("threshold_interval")},
                    {"ignore_lower_threshold", self.attr("ignore_lower")},
                    {"ignore_upper_threshold", self.attr("ignore_upper")},
                    {"threshold_lookup", self.attr("threshold_lookup")},
                    {"drift_measures", self.attr("drift_measures")}});
}

void init_feature_steps(nb::handle self) {
    // Existing steps are kept, so a second call does not add another pair.
    if (truthy(self.attr("steps"))) return;
    nb::list steps;
    // Appended first, since the test step depends on the values it stores. number_of_bins has no
    // parameter of its own in the step; it lands in the step's kwargs, where step_keywords picks
    // it out. The pipeline's other keywords are not handed on here.
    steps.append(kw_call(feature_calculation_class.get(), {},
                         {{"datasets", self.attr("datasets")},
                          {"drift_measures", self.attr("drift_measures")},
                          {"features", self.attr("features")},
                          {"number_of_bins", self.attr("number_of_bins")}}));
    steps.append(test_step(feature_test_class, self));
    nb::setattr(self, "steps", steps);
}

void init_target_steps(nb::handle self) {
    if (truthy(self.attr("steps"))) return;
    // A copy, so that the two entries added next stay out of the pipeline's own kwargs. The target
    // pipeline has no number_of_bins parameter, so a bin count given to it travels to the step
    // among these keywords.
    nb::dict arguments = nb::borrow<nb::dict>(self.attr("kwargs").attr("copy")());
    arguments["datasets"] = self.attr("datasets");
    arguments["drift_measures"] = self.attr("drift_measures");
    nb::list steps;
    steps.append(call_kw(target_calculation_class.get(), nb::tuple(), arguments));
    steps.append(test_step(target_test_class, self));
    nb::setattr(self, "steps", steps);
}

// ------------------------------------------------------------ binding

Sig test_step_signature() {
    // The order counts for callers who pass by position. The measures stand last here, after the
    // flags, and def_test_step has to account for that.
    return Sig().self()
        .at("threshold_interval", "Optional[Tuple[float, float]]", nb::none())
        .at("threshold_lookup", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
        .at("ignore_upper_threshold", "bool", nb::bool_(false))
        .at("ignore_lower_threshold", "bool", nb::bool_(false))
        .at("drift_measures", "Optional[List[Callable]]", nb::none());
}

void def_test_step(ClassNs &step, nb::handle module, const drift_issue_step::Kind &kind) {
    // The lambdas below are stored in the class and run after this function has returned. They
    // therefore hold an owning reference to the module and a pointer to the settings; the pointer
    // is valid because FEATURE_TEST and TARGET_TEST are namespace-level constants. A temporary
    // passed as kind would leave it dangling.
    nb::object owner = nb::borrow(module);
    const drift_issue_step::Kind *chosen = &kind;
    step.method("__init__", test_step_signature(),
                [chosen](nb::handle self, nb::handle interval, nb::handle lookup, nb::handle upper, nb::handle lower,
                         nb::handle measures) {
                    // init_step takes the measures ahead of the two flags, while the Python
                    // signature has them last, hence the changed order.
                    drift_issue_step::init_step(*chosen, self, interval, lookup, measures, upper, lower);
                });
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline").stars("kwargs"),
                [owner, chosen](nb::handle self, nb::handle log, nb::handle pipeline, nb::dict) {
                    // Further keywords given to execute are accepted and dropped; the settings and
                    // the step's attributes decide what is tested.
                    drift_issue_step::execute(*chosen, owner, self, log, pipeline);
                });
}

void def_feature_calculation(ClassNs &step) {
    // Keywords without a parameter of their own are collected into the step's kwargs and sorted
    // out at execution, not here.
    step.method("__init__",
                Sig().self().a("datasets", nb::none()).at("drift_measures", "Optional[List[Callable]]", nb::none())
                    .at("features", "Optional[List[str]]", nb::none()).stars("kwargs"),
                &init_feature_calculation);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline"),
                &execute_feature_calculation);
}

void def_target_calculation(ClassNs &step) {
    step.method("__init__",
                Sig().self().a("datasets", nb::none()).at("drift_measures", "Optional[List[Callable]]", nb::none())
                    .stars("kwargs"),
                &init_target_calculation);
    step.method("execute", Sig().self().at("log", "logging.Logger").at("pipeline", "Pipeline"),
                &execute_target_calculation);
}

// The parameters both pipelines begin with.
Sig drift_pipeline_signature() {
    // Each pipeline appends its own parameters to these. One inserted here shifts the later
    // positions in both signatures, so the parameter lists of both __init__ lambdas have to
    // follow.
    return Sig().self()
        .at("pipeline", "Optional[Pipeline]", nb::none())
        .at("datasets", "Tuple[AbstractDataset, AbstractDataset]", nb::none())
        .at("drift_measures", "Optional[List[Callable]]", nb::none())
        .at("threshold_lower", "Optional[float]", nb::none())
        .at("threshold_upper", "Optional[float]", nb::none())
        .at("threshold_lookup", "Optional[Dict[str, Tuple[float, float]]]", nb::none())
        .at("ignore_upper", "bool", nb::bool_(false))
        .at("ignore_lower", "bool", nb::bool_(false));
}

void def_feature_pipeline(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.attr("TYPE", nb::str("identify-feature-drift"));
    pipeline.method("__init__",
                    drift_pipeline_signature().at("features", "Optional[List[str]]", nb::none())
                        .at("store", "Optional[Store]", nb::none()).at("number_of_bins", "int", nb::int_(10))
                        .stars("kwargs"),
                    [owner](nb::handle self, nb::handle parent, nb::handle datasets, nb::handle measures,
                            nb::handle lower, nb::handle upper, nb::handle lookup, nb::handle ignore_upper,
                            nb::handle ignore_lower, nb::handle features, nb::handle store, nb::handle bins,
                            nb::dict kwargs) {
                        // Regroups the arguments: the store comes after features in the Python
                        // signature but belongs in the struct, while features and the bin count,
                        // which the target pipeline does not declare, are passed beside it.
                        init_feature_pipeline(owner, self,
                                              {parent, datasets, measures, lower, upper, lookup, ignore_upper,
                                               ignore_lower, store},
                                              features, bins, kwargs);
                    });
    pipeline.method("init_steps", Sig().self().returns(nb::none()),
                    &init_feature_steps);
}

void def_target_pipeline(ClassNs &pipeline, nb::handle module) {
    nb::object owner = nb::borrow(module);
    pipeline.attr("TYPE", nb::str("identify-target-drift"));
    pipeline.method("__init__",
                    drift_pipeline_signature().at("store", "Optional[Store]", nb::none()).stars("kwargs"),
                    [owner](nb::handle self, nb::handle parent, nb::handle datasets, nb::handle measures,
                            nb::handle lower, nb::handle upper, nb::handle lookup, nb::handle ignore_upper,
                            nb::handle ignore_lower, nb::handle store, nb::dict kwargs) {
                        // The braces follow the field order of DriftArguments, with the store at
                        // the end; the remaining keywords go separately.
                        init_target_pipeline(owner, self,
                                             {parent, datasets, measures, lower, upper, lookup, ignore_upper,
                                              ignore_lower, store},
                                             kwargs);
                    });
    pipeline.method("init_steps", Sig().self().returns(nb::none()),
                    &init_target_steps);
}

void def_module_names(nb::module_ &m) {
    drift_issue_step::def_module_names(m, "zorq_quorvel.core.measures.drift_measures", "DRIFT_MEASURES");
}

}  // namespace

ZQ_MODULE(init_core_pipelines_identify_drift_pipeline, "zorq_quorvel.core.pipelines.identify_drift_pipeline") {
    // Has to run first, because the base classes read on the next two lines, Step and Pipeline,
    // are taken from the module.
    def_module_names(m);
    nb::object step_bases = nb::make_tuple(m.attr("Step"));
    nb::object pipeline_bases = nb::make_tuple(m.attr("Pipeline"));
    ClassNs feature_test(m, "TestDriftMeasureIssue");
    // One function defines both test classes; the settings passed here and for the target class
    // below are what sets them apart.
    def_test_step(feature_test, m, FEATURE_TEST);
    feature_test_class.define(m, feature_test.make_abc(step_bases));
    ClassNs target_test(m, "TestTargetDriftMeasureIssue");
    def_test_step(target_test, m, TARGET_TEST);
    target_test_class.define(m, target_test.make_abc(step_bases));
    ClassNs feature(m, "IdentifyFeatureDriftPipeline", "The Feature Drift Pipeline");
    def_feature_pipeline(feature, m);
    m.attr("IdentifyFeatureDriftPipeline") = feature.make(pipeline_bases);
    ClassNs target(m, "IdentifyTargetDriftPipeline", "The Target Drift Pipeline");
    def_target_pipeline(target, m);
    m.attr("IdentifyTargetDriftPipeline") = target.make(pipeline_bases);
    // The calculation classes are defined after the pipelines that use them. This works because
    // the pipelines ask the handles when they build their steps, which is after the module's init
    // has filled them.
    ClassNs feature_calculation(m, "CalculateDriftMetricsStep", "Step for calculating drift metrics");
    def_feature_calculation(feature_calculation);
    feature_calculation_class.define(m, feature_calculation.make_abc(step_bases));
    ClassNs target_calculation(m, "CalculateTargetDriftMetricsStep", "Step for calculating target drift metrics");
    def_target_calculation(target_calculation);
    target_calculation_class.define(m, target_calculation.make_abc(step_bases));
}
