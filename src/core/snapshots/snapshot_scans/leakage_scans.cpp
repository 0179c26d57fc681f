// Module zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans: the scans of
// features whose correlation with the target (target leakage) or with the
// protected attribute (demographic leakage) is too strong. One correlation
// measure per feature is chosen from the kinds of the two columns and
// computed on the training split.
#include "core/snapshots/snapshot_scans/leakage_scans.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/bias_dataset.h"
#include "core/issues/issues.h"
#include "core/measures/measures.h"
#include "core/snapshots/snapshot_scans/drift_threshold_support.h"
#include "core/snapshots/snapshot_scans/scan_results.h"

using namespace zq;

namespace {

// Positions of the roles in the measures tuple.
enum Role { CONTINUOUS_CONTINUOUS = 0, CATEGORICAL_CATEGORICAL = 1, CATEGORICAL_CONTINUOUS = 2, BINARY_CONTINUOUS = 3 };

// Indexed by Role, so the order of the texts must follow the enum. Each one ends in a space
// because the refused name is appended to it in quotes.
const char *const ROLE_MESSAGES[] = {
    "Unable to find continuous/continuous correlation measure ",
    "Unable to find categorical/categorical correlation measure ",
    "Unable to find categorical/continuous correlation measure ",
    "Unable to find binary/continuous correlation measure ",
};

// Turns the four requested names into a tuple of callbacks in Role order. The two calculate
// functions pick from that tuple by Role number, so the order of the arguments, of `requested` and
// of the enum must stay the same.
nb::object validate_correlation_measures(nb::handle continuous_continuous, nb::handle categorical_categorical,
                                         nb::handle categorical_continuous, nb::handle binary_continuous) {
    nb::object registry =
        replaceable(measures::correlation_measures_module, "CORRELATION_MEASURES", measures::kMeasureRegistry);
    // Runs parallel to the registry: the name at position i belongs to the measure at position i,
    // so an index found here is used to fetch the callback there. If two measures shared a name,
    // the first would be taken.
    nb::list names;
    for (nb::handle measure : registry) names.append(measure.attr("__name__"));
    nb::handle requested[] = {continuous_continuous, categorical_categorical, categorical_continuous, binary_continuous};
    nb::list resolved;
    // Checked in Role order, so with several unknown names the error tells of the first. The same
    // name may be given for several roles, and nothing here tests whether a measure suits the role
    // it is asked for.
    for (int role = 0; role < 4; ++role) {
        if (!py_contains(names, requested[role]))
            raise_value_error(std::string(ROLE_MESSAGES[role]) + "\"" + zq::str(requested[role]) + "\"");
        resolved.append(getitem(registry, names.attr("index")(requested[role])));
    }
    return nb::tuple(resolved);
}

// Whether the dataset reports exactly two categories for `name`. The pandas
// datasets report categories of features and the target only (the empty
// tuple for a protected attribute that is not also a feature); the Spark
// datasets, which also answer for their protected attribute (and list it
// among all_feature_names), are read by the same rule, so a scan's measures
// do not depend on where the rows live.
bool is_binary(nb::handle dataset, nb::handle name) {
    // A protected attribute that is neither a feature nor the target stops here with false, so its
    // continuous features are measured by the categorical/continuous measure even if it holds two
    // values.
    if (!py_contains(dataset.attr("feature_names"), name) && !py_eq(name, dataset.attr("target_name"))) return false;
    // Exactly two: a column with a single category, or with none reported, does not count as
    // binary.
    return py_len(kw_call(dataset.attr("get_feature_categories"), {}, {{"name", name}})) == 2;
}

// The names among `names` (categorical features) that the dataset reports
// exactly two categories for, by is_binary's rule, all asked at once (on
// Spark one aggregation, not one query per feature).
nb::set binary_among(nb::handle dataset, const nb::list &names) {
    nb::set binary;
    // Returns before a request is built. For a categorical target the caller passes an empty list,
    // so that case costs no query.
    if (py_len(names) == 0) return binary;
    primitives::FactsRequest request;
    for (nb::handle name : names)
        if (py_contains(dataset.attr("feature_names"), name) || py_eq(name, dataset.attr("target_name")))
            request.category_counts.append(name);
    // how many categories each holds, not the categories (on Spark counted there)
    primitives::ColumnFacts facts = primitives::column_facts(dataset, request);
    // A name the facts hold no count for is left out of the set, and so is treated as not binary.
    for (nb::handle name : request.category_counts)
        if (facts.category_count.contains(name) && py_eq(facts.category_count[name], nb::int_(2))) binary.add(name);
    return binary;
}

// The measures asked, one per feature, measured over the dataset's training
// rows at once.
nb::dict measured_all(nb::handle dataset, const std::vector<nb::object> &features,
                      const std::vector<primitives::Association> &asked) {
    // The result at position i belongs to the feature at position i. Callers push to both vectors
    // in the same loop pass; a push to one alone would give features the measures of their
    // neighbours. The dict keeps the feature order, which later decides which issues survive the
    // storage limit.
    std::vector<nb::object> results = primitives::associations(dataset, asked);
    nb::dict calculated;
    for (size_t i = 0; i < features.size(); ++i) calculated[features[i]] = results[i];
    return calculated;
}

// Plans one association per feature and leaves the computing to measured_all, so that all measures
// are taken in one request. The result maps each feature to a pair of measure name and value, the
// form that test_correlation_measures and measures_text unpack.
nb::dict calculate_feature_target_correlation_measures(nb::handle snapshot, nb::handle measures,
                                                       nb::handle is_target_binary) {
    using primitives::TrainingColumn;
    nb::object dataset = snapshot.attr("dataset");
    // The target is identified by its role and carries None for a name, while each feature carries
    // its own name.
    const TrainingColumn target{nb::none(), TrainingColumn::Target, true};
    bool target_categorical = truthy(dataset.attr("target_categorical"));
    // Taken from the caller as given, not worked out here. It is read only for a continuous
    // feature against a categorical target; for a continuous target it has no effect.
    bool target_binary = truthy(is_target_binary);
    nb::object categorical = dataset.attr("categorical_features");
    // a continuous target's measure of a categorical feature depends on
    // whether the feature is binary: their categories in one request
    nb::list categorical_named;
    // Filled for a continuous target only. Against a categorical target every categorical feature
    // gets the same measure, whatever its number of categories, so the set of binary features may
    // stay empty.
    if (!target_categorical)
        for (nb::handle name : dataset.attr("feature_names"))
            if (py_contains(categorical, name)) categorical_named.append(name);
    nb::set binary = binary_among(dataset, categorical_named);
    std::vector<nb::object> features;
    std::vector<primitives::Association> asked;
    for (nb::handle name : dataset.attr("feature_names")) {
        const TrainingColumn feature{nb::borrow(name), TrainingColumn::Feature, false};
        features.push_back(nb::borrow(name));
        if (py_contains(categorical, name)) {
            // Against a continuous target, a feature with 2 categories takes role 3 and one with 5
            // takes role 2. Against a categorical target both take role 1.
            int role = target_categorical ? CATEGORICAL_CATEGORICAL
                                          : (binary.contains(name) ? BINARY_CONTINUOUS : CATEGORICAL_CONTINUOUS);
            // In a pair of mixed kinds the categorical column comes first: here that is the
            // feature, and in the branch below, for a categorical target, it is the target. Keep
            // this order when adding a case.
            asked.push_back({feature, target, getitem(measures, role)});
        } else {
            // A continuous feature takes role 0 against a continuous target, role 3 against a
            // target with two categories and role 2 against a target with three or more.
            int role = !target_categorical ? CONTINUOUS_CONTINUOUS
                                           : (target_binary ? BINARY_CONTINUOUS : CATEGORICAL_CONTINUOUS);
            asked.push_back({target, feature, getitem(measures, role)});
        }
    }
    return measured_all(dataset, features, asked);
}

// Used by both execute_demographic and the protected calculation, so the two accept the same
// datasets, although they raise different exception types.
bool is_bias_dataset(nb::handle dataset) { return zq::isinstance(dataset, datasets::bias_dataset_class.get()); }

// The counterpart of the target calculation for the protected attribute, which is treated as
// categorical throughout. The continuous/continuous callback is therefore not read here, yet
// validate_correlation_measures still requires a known name for it.
nb::dict calculate_feature_protected_correlation_measures(nb::handle snapshot, nb::handle measures) {
    using primitives::TrainingColumn;
    nb::object dataset = snapshot.attr("dataset");
    // This function is also published in the module and can be called without execute_demographic,
    // so it makes the check itself, before protected_name is read.
    if (!is_bias_dataset(dataset)) raise_type_error("The snapshot dataset has no demographic data.");
    // Asked once before the loop, since the answer is the same for every continuous feature.
    bool protected_binary = is_binary(dataset, dataset.attr("protected_name"));
    const TrainingColumn protected_column{nb::none(), TrainingColumn::Protected, false};
    std::vector<nb::object> features;
    std::vector<primitives::Association> asked;
    for (nb::handle name : dataset.attr("feature_names")) {
        const TrainingColumn feature{nb::borrow(name), TrainingColumn::Feature, false};
        features.push_back(nb::borrow(name));
        if (truthy(dataset.attr("is_categorical_feature")(name)))
            asked.push_back({feature, protected_column, getitem(measures, CATEGORICAL_CATEGORICAL)});
        else
            asked.push_back({protected_column, feature,
                             getitem(measures, protected_binary ? BINARY_CONTINUOUS : CATEGORICAL_CONTINUOUS)});
    }
    return measured_all(dataset, features, asked);
}

inline constexpr const char *kIssueNameOfTheScan =
    "each leakage scan names its issue with its own get_issue_name, an abstract class method of the base";

// Turns the calculated measures into a scan result: one aggregate per measure name, and for each
// feature either an issue or a plain test recorded on it. `measures` is a mapping from name to
// callback, as measures_mapping builds it, not the tuple by role that the calculate functions
// take.
nb::object test_correlation_measures(nb::handle cls, nb::handle calculated_measures, nb::handle measures,
                                     nb::handle leakage_threshold, nb::handle issue_storage_limit) {
    // The scan does not split the data, so one segment named "all" stands for it, with an empty
    // mask. The issues below refer to the segment by that name, so the strings must stay equal.
    zq::issues::SegmentRecord segment_builder;
    segment_builder.name = nb::str("all");
    segment_builder.business_rule = nb::str("all");
    segment_builder.set_mask(nb::list());
    nb::object segment = segment_builder.make();
    // The scan class supplies the stem: "target_leakage" becomes "target_leakage_issue". All
    // issues and aggregates of one run carry this name.
    nb::str issue_name = nb::str("{}_issue").format(replaceable(cls, "get_issue_name", kIssueNameOfTheScan)());
    nb::dict aggregates;
    nb::list issues;
    zq::issues::IssueRecord builder;
    for (nb::handle entry : calculated_measures.attr("items")()) {
        auto [feature, measured] = unpack_to<2>(entry);
        auto [measure_name, value] = unpack_to<2>(measured);
        // Looked up by the name that came back with the value, so every measure name in the
        // results has to be a key of the mapping.
        nb::object callback = getitem(measures, measure_name);
        // Created when a measure is first met, and shared by all features measured with it. A
        // measure that no feature used gets no aggregate, and a dataset without features gives an
        // empty list.
        if (!aggregates.contains(measure_name))
            aggregates[measure_name] = kw_call(zq::issues::issue_aggregate_class.get(), {},
                                               {{"name", issue_name},
                                                {"threshold", nb::make_tuple(0, leakage_threshold)},
                                                {"measure", callback}});
        // The test below is strict and ignores the sign. With a threshold of 0.9, a value of -0.95
        // is an issue and a value of exactly 0.9 is not. The issue records the value with its
        // sign.
        nb::object aggregate = getitem(aggregates, measure_name);
        // a NaN value compares false: one test, no issue
        if (py_gt(imp("builtins.abs")(value), leakage_threshold)) {
            // A fresh record for every issue, so that no field set for an earlier feature carries
            // over.
            builder = zq::issues::IssueRecord();
            builder.name = nb::borrow(issue_name);
            builder.feature = nb::borrow(feature);
            builder.segment = nb::str("all");
            builder.with_upper_threshold(leakage_threshold);
            builder.with_measure(callback, value);
            nb::object issue = builder.make();
            zq::issues::add_issue_found(aggregate, issue);
            issues.append(issue);
        } else {
            zq::issues::add_issue_tested(aggregate);
        }
    }
    nb::list segments;
    segments.append(segment);
    // The slice [:limit], so a limit of None keeps every issue and 0 keeps none. Only the issue
    // list is cut: with 14 issues and a limit of 10 the result lists the first 10 in feature
    // order, while the aggregates have already been given all 14.
    nb::object cut = checked(PySlice_New(nullptr, issue_storage_limit.ptr(), nullptr));
    return kw_call(snapshot_scans::scan_result_class.get(), {},
                   {{"segments", segments},
                    {"issues", getitem(issues, cut)},
                    {"aggregate_issues", drift::as_list(aggregates.values())},
                    {"metrics", nb::dict()}});
}

// The requested name of each role mapped to its callback.
nb::dict measures_mapping(nb::handle names, nb::handle resolved) {
    // Goes from the order by role to a lookup by name, which test_correlation_measures needs
    // because the calculated values carry names and not roles.
    nb::dict mapping;
    for (size_t role = 0; role < 4; ++role) {
        nb::object name = getitem(names, (Py_ssize_t)role);
        // A name given for two roles is entered once. Nothing is lost, since both roles were
        // resolved by that same name to the same callback.
        if (!mapping.contains(name)) mapping[name] = getitem(resolved, (Py_ssize_t)role);
    }
    return mapping;
}

// Builds the text for the log: {"age": ("pearsons", 0.42)} gives "age: pearsons=0.42". Further
// features follow after a comma, and no features give an empty text.
nb::object measures_text(nb::handle calculated) {
    nb::list parts;
    for (nb::handle entry : calculated.attr("items")()) {
        auto [feature, measured] = unpack_to<2>(entry);
        auto [measure_name, value] = unpack_to<2>(measured);
        parts.append(nb::str("{}: {}={}").format(feature, measure_name, value));
    }
    return nb::str(", ").attr("join")(parts);
}

// The four names by their roles' keywords.
// The measures of the four column-role pairs (continuous-continuous,
// categorical-categorical, categorical-continuous, binary-continuous), checked.
nb::object resolved_measures(nb::handle names) {
    return validate_correlation_measures(getitem(names, 0), getitem(names, 1), getitem(names, 2), getitem(names, 3));
}

// What both execute functions take besides the class and the snapshot. `names` is a tuple of the
// four measure names in Role order. The members own their references, so they stay valid for the
// whole run.
struct LeakageArguments {
    nb::object leakage_threshold, names, issue_storage_limit;
};

// Runs the target scan: resolve the measures, calculate one value per feature, then test the
// values against the threshold.
nb::object execute_target(nb::handle cls, nb::handle given, const LeakageArguments &arguments) {
    nb::handle snapshot = given;
    nb::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    // Done before the dataset is touched, so an unknown measure name fails before any column is
    // read.
    nb::object resolved = resolved_measures(arguments.names);
    nb::object dataset = snapshot.attr("dataset");
    // Wrapped as a Python bool because the calculate function is published to Python too and takes
    // its arguments as Python objects.
    nb::object target_binary = nb::bool_(is_binary(dataset, dataset.attr("target_name")));
    log.attr("info")("Calculating feature/target correlations metrics for dataset.");
    nb::object calculated = calculate_feature_target_correlation_measures(snapshot, resolved, target_binary);
    log.attr("info")(nb::str("Calculated feature/target correlations metrics for dataset ") + measures_text(calculated));
    log.attr("info")("Completed scan execution.");
    // The calculation took the callbacks by role; the test wants them by name, hence the mapping.
    return test_correlation_measures(cls, calculated, measures_mapping(arguments.names, resolved),
                                     arguments.leakage_threshold, arguments.issue_storage_limit);
}

// Follows the same steps as execute_target, with the protected attribute in place of the target.
// Its dataset check comes before the measure names are resolved, so a snapshot without demographic
// data gets that error even if a name is wrong as well.
nb::object execute_demographic(nb::handle cls, nb::handle given, const LeakageArguments &arguments) {
    nb::handle snapshot = given;
    nb::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    // a ValueError, as the other scans of the protected groups refuse such a snapshot
    if (!is_bias_dataset(snapshot.attr("dataset")))
        raise_value_error(std::string("No demographic data present in snapshot dataset.") + datasets::kBiasDatasetNeeded);
    nb::object resolved = resolved_measures(arguments.names);
    log.attr("info")("Calculating feature/protected feature correlations metricsfor dataset.");
    nb::object calculated = calculate_feature_protected_correlation_measures(snapshot, resolved);
    log.attr("info")(nb::str("Calculated feature/protected feature correlations metricsfor dataset ") +
                     measures_text(calculated) + nb::str("."));
    log.attr("info")("Completed scan execution.");
    return test_correlation_measures(cls, calculated, measures_mapping(arguments.names, resolved),
                                     arguments.leakage_threshold, arguments.issue_storage_limit);
}

// (the threshold's entry has kept the key it was first published under)
nb::dict leakage_parameters() {
    namespace p = snapshot_scans::leakage_parameters;
    nb::dict parameters;
    parameters["leakage_thresholds"] = snapshot_scans::default_of(p::leakage_threshold, nb::handle());
    // Keys and defaults come from the same declarations as the signature of execute, so a changed
    // default shows up in both.
    for (const snapshot_scans::ScanParameter *measure : p::measures) snapshot_scans::add_default(parameters, *measure);
    return parameters;
}

// ------------------------------------------------------------ binding

Sig names_sig(Sig sig) {
    // The four parameters are added in the order of leakage_parameters::measures, which is the
    // Role order. The lambda in def_base_class relies on it when it passes its arguments on by
    // position.
    return snapshot_scans::method_parameters(sig, snapshot_scans::leakage_parameters::measures, nb::handle(),
                                             snapshot_scans::MethodForm::Annotated);
}

void def_module_functions(nb::module_ &m) {
    m.attr("calculate_feature_target_correlation_measures") =
        fn(m, "calculate_feature_target_correlation_measures",
           Sig().a("snapshot").a("measures").kw("is_target_binary").returns("Dict[str, Tuple[str, float]]"),
           &calculate_feature_target_correlation_measures);
    m.attr("calculate_feature_protected_correlation_measures") =
        fn(m, "calculate_feature_protected_correlation_measures",
           Sig().a("snapshot").a("measures").returns("Dict[str, Tuple[str, float]]"),
           &calculate_feature_protected_correlation_measures);
}

void def_base_class(nb::module_ &m) {
    ClassNs scan(m, "AbstractSnapshotLeakageScan");
    scan.classmethod("validate_correlation_measures", names_sig(Sig().cls()),
                     [](nb::handle, nb::handle cc, nb::handle kk, nb::handle kc, nb::handle bc) {
                         return validate_correlation_measures(cc, kk, kc, bc);
                     });
    nb::object hook = scan.function("get_issue_name", Sig().cls().returns("str"), [](nb::handle) {});
    // The order of the wrappers matters: abstractmethod has to be the inner one for classmethod to
    // pass the abstract mark on. A scan class that does not define get_issue_name then stays
    // abstract.
    scan.ns["get_issue_name"] = imp("builtins.classmethod")(imp("abc.abstractmethod")(hook));
    // The parameters have to be added in the order in which the C++ function
    // test_correlation_measures takes them, threshold before limit, because it is bound directly.
    Sig tested = Sig().cls().a("calculated_measures").a("measures");
    snapshot_scans::method_parameter(tested, snapshot_scans::leakage_parameters::leakage_threshold, m);
    snapshot_scans::method_parameter(tested, snapshot_scans::shared_parameters::issue_storage_limit, m);
    scan.classmethod("test_correlation_measures", tested.returns("ScanResult"),
                     &test_correlation_measures);
    // Set on the module because def_leakage_scan reads its base class from there.
    // AbstractSnapshotScan must already be in the module at this point.
    m.attr("AbstractSnapshotLeakageScan") = scan.make_abc(nb::make_tuple(m.attr("AbstractSnapshotScan")));
}

using Execute = nb::object (*)(nb::handle, nb::handle, const LeakageArguments &);

// What differs between the two leakage scans; def_leakage_scan supplies everything they have in
// common.
struct LeakageScan {
    const char *class_name, *scan_name, *issue_name, *description;
    Execute execute;
};

void def_leakage_scan(nb::module_ &m, const LeakageScan &spec) {
    ClassNs scan(m, spec.class_name);
    drift::def_scan_identity(scan, spec.scan_name, "LEAKAGE_SOURCES", spec.description);
    // Copied into a string that the lambda captures by value. The class outlives the spec, which
    // is a temporary of the call, so the lambda must not refer to it.
    std::string issue_name = spec.issue_name;
    scan.classmethod("get_issue_name", Sig().cls(), [issue_name](nb::handle) { return issue_name; });
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return leakage_parameters(); });
    Sig sig = Sig().cls().kw("snapshot");
    snapshot_scans::execute_parameters(sig, snapshot_scans::leakage_parameters::all, m).stars("_").returns("ScanResult");
    Execute execute = spec.execute;
    // The lambda's parameters after the snapshot follow leakage_parameters::all: the threshold,
    // the four measures, the limit. The last dict takes the further keywords, which are accepted
    // and ignored. A parameter added to that list needs a place here too.
    nb::object body = scan.function(
        "execute", std::move(sig),
        [execute](nb::handle cls, nb::handle snapshot, nb::handle threshold, nb::handle cc, nb::handle kk,
                  nb::handle kc, nb::handle bc, nb::handle limit, nb::dict) {
            return execute(cls, snapshot, {nb::borrow(threshold), nb::make_tuple(cc, kk, kc, bc), nb::borrow(limit)});
        });
    drift::install_configured(scan, spec.scan_name, body);
    m.attr(spec.class_name) = scan.make(nb::make_tuple(m.attr("AbstractSnapshotLeakageScan")));
}

}  // namespace

// The order counts: the shared names first, then the abstract base, then the two scans that derive
// from it.
ZQ_MODULE(init_core_snapshots_snapshot_scans_leakage_scans, "zorq_quorvel.core.snapshots.snapshot_scans.leakage_scans") {
    m.attr("__doc__") = "Target and demographic leakage snapshot scans.";
    drift::bind_scan_names(m);
    from_import(m, "zorq_quorvel.core.measures.measures", {"CORRELATION_MEASURES"});
    def_module_functions(m);
    def_base_class(m);
    def_leakage_scan(m, {"TargetLeakageScan", "scan_target_leakage", "target_leakage",
                         "Scan for target leakage issues. This scans for leakage issue  i.e. where a feature is highly "
                         "correlated to the target in the dataset.",
                         &execute_target});
    def_leakage_scan(m, {"DemographicLeakageScan", "scan_demographic_leakage", "demographic_leakage",
                         "Scan for demographic leakage issues. This scans for leakage issue  i.e. where a feature is "
                         "highly correlated to the protected features in the dataset.",
                         &execute_demographic});
    // Reads the finished class from the module, so it has to follow def_leakage_scan. This fills
    // the object that leakage_scans.h declares for other C++ modules.
    snapshot_scans::target_leakage_scan.define(m, m.attr("TargetLeakageScan"));
    snapshot_scans::demographic_leakage_scan.define(m, m.attr("DemographicLeakageScan"));
}
