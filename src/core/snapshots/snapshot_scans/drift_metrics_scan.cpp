// Module zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan: the
// feature and target drift scans, and the threshold intervals and issue
// aggregates that every drift scan shares (see drift_threshold_support.h for the rule
// of default intervals and of values that are not numbers).
//
// Features are independent: the built-in measures of numeric features (the
// common histogram edges, PSI, Jensen-Shannon and the Kolmogorov-Smirnov
// statistic), and of categorical features held as numbers (their category
// fractions, PSI, Jensen-Shannon and the statistic), are computed by a native
// kernel, one feature per worker thread, with the interpreter free, and so
// is the statistic's p-value (SciPy's "auto" rule, computed natively). Every
// other measure or column, and every call with further keywords or a
// histogram or KS calculation registered for the sample type, goes through
// the registry's own function.
#include "core/snapshots/snapshot_scans/drift_metrics_scan.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/drift_aggregates_support.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/calculation_handlers.h"
#include "core/datasets/utils.h"
#include "core/measures/drift_measures.h"
#include "core/measures/measure_defaults_support.h"
#include "core/snapshots/snapshot_scans/drift_threshold_support.h"
#include "core/snapshots/snapshot_scans/quality_scan_support.h"

#include <cmath>

using namespace zq;

namespace {

// Both texts are raised as ValueErrors, and the feature scan and the target scan share them
// through require_datasets and selected_measures, so a caller sees the same words whichever scan
// refused the snapshot.
const char *const SAMPLES_MISSING = "A drift scan requires a snapshot with a dataset and a matching comparison dataset.";
const char *const NO_MEASURES = "No appplicable drift measures available.";

nb::object drift_registry() {
    // Nothing is kept here between calls: selecting measures, checking threshold names and listing
    // the scan parameters each ask for the registry again. Code that needs two consistent answers
    // should ask once and hold the result, as drift_scan_parameters does.
    return replaceable(measures::drift_measures_module, "DRIFT_MEASURES", measures::kMeasureRegistry);
}

// ------------------------------------------------------------ shared functions

nb::object create_issue_aggregate_dict(nb::handle drift_measures, nb::handle threshold_lookup,
                                       nb::handle ignore_thresholds, nb::handle prefix) {
    // From Python the prefix defaults to "feature_drift"; the target scan labels its results
    // "target_drift", so a caller aggregating target measures has to pass that prefix.
    return drift::create_issue_aggregate_dict(drift_measures, threshold_lookup, ignore_thresholds, prefix);
}

nb::object calculate_threshold_from_value(nb::handle value, nb::handle measure_name, nb::handle threshold_lookup,
                                          nb::handle ignore_thresholds) {
    return drift::calculate_threshold_from_value(value, measure_name, threshold_lookup, ignore_thresholds);
}

// Has to run before anything else reads the snapshot: the later steps take number_of_samples,
// feature_names and target_name straight from the datasets, and on None those reads would end in
// an attribute error instead of this message.
void require_datasets(nb::handle snapshot) {
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        raise_value_error(SAMPLES_MISSING);
}

// An empty selection is refused here, so the steps after it can count on at least one measure.
// Without this, a scan would measure nothing and still return a result that looks like a pass.
nb::list selected_measures(nb::handle names) {
    nb::list selected = drift::select_measures(drift_registry(), names);
    if (selected.size() == 0) raise_value_error(NO_MEASURES);
    return selected;
}

// The small-sample warning, from the datasets' row counts.
void warn_small_samples(nb::handle log, nb::handle selected, nb::handle thresholds, nb::handle snapshot) {
    // Needs both datasets present, so it comes after require_datasets. The counts are cast to a
    // C++ integer, base first and comparison second; a count that does not convert raises instead
    // of skipping the warning.
    drift::warn_small_samples(log, selected, thresholds,
                              nb::cast<Py_ssize_t>(snapshot.attr("dataset").attr("number_of_samples")),
                              nb::cast<Py_ssize_t>(snapshot.attr("comparison_dataset").attr("number_of_samples")));
}

// ------------------------------------------------------------ native feature drift

// ------------------------------------------------------------ feature drift

nb::object measure_features(nb::handle snapshot, nb::handle features, nb::handle drift_functions, nb::handle log,
                            nb::dict kwargs, const primitives::Sample &sample) {
    // The one route to the feature measurements, used by the scan with the caller's row sample and
    // by calculate_drift_measures with a default Sample.
    return drift_aggregates::measure_features(snapshot.attr("dataset"), snapshot.attr("comparison_dataset"), features,
                                              drift_functions, log, kwargs, sample);
}

// The module-level entry point takes no sample_rows. It also skips what execute does first: no
// dataset check, no splitting off of features that cannot be compared and no keyword check, so the
// caller must pass comparable features and measure functions.
nb::object calculate_drift_measures(nb::handle snapshot, nb::handle features, nb::handle drift_functions,
                                    nb::handle log, nb::dict kwargs) {
    return measure_features(snapshot, features, drift_functions, log, kwargs, primitives::Sample());
}

// Takes a nested mapping, feature to measure name to a record with a value attribute. For {"age":
// {"psi": r1, "ks": r2}, "pay": {"psi": r3}} test_value runs three times, first with "age", "psi"
// and r1.value. An empty mapping still passes through start_test and finish_test, so a result
// comes back even when no feature could be measured.
nb::object test_feature_metrics(nb::handle drift_measures, nb::handle calculated_measures, nb::handle threshold_lookup,
                                nb::handle ignore_thresholds) {
    // The log is read from the published class at call time because the static method receives no
    // cls. This works only once def_feature_drift_scan has defined drift_metric_scan, and a log
    // set on a subclass is not the one used here.
    drift::DriftTest test = drift::start_test(nb::str("feature_drift"), drift_measures, threshold_lookup,
                                              ignore_thresholds, snapshot_scans::drift_metric_scan.get().attr("log"));
    for (nb::handle entry : calculated_measures.attr("items")()) {
        auto [feature, records] = unpack_to<2>(entry);
        for (nb::handle measured : records.attr("items")()) {
            auto [measure_name, record] = unpack_to<2>(measured);
            drift::test_value(test, feature, measure_name, record.attr("value"));
        }
    }
    return drift::finish_test(test);
}

// The features the scan measures: those named, else the snapshot's
// significant features, else every feature of the dataset that the
// comparison dataset holds too. A named feature either dataset lacks is
// refused; a feature left to the scan that the comparison dataset lacks, or
// holds with values of another kind (text for numbers), is put in `gaps`.
nb::list feature_list(nb::handle snapshot, nb::handle features, std::vector<drift::NotCompared> &gaps) {
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    nb::object chosen = nb::borrow(features);
    // The attribute is read with a None default, so a snapshot without significant_features is
    // accepted, and an empty list there counts as not set. An empty list passed as `features` is
    // different: it is not None, so it is kept and refused by the size check below.
    if (chosen.is_none() && truthy(nb::getattr(snapshot, "significant_features", nb::none())))
        chosen = snapshot.attr("significant_features");
    // Taken after the significant features have had their turn, so it is true only when neither
    // source named anything.
    bool every_feature = chosen.is_none();
    if (every_feature) {
        nb::list common;
        nb::object comparison_names = comparison.attr("feature_names");
        // With base features b, a, c and comparison features a, b, `common` ends as b, a and c
        // goes to `gaps`. Only this branch forgives a missing feature; a name that was asked for
        // raises further down.
        for (nb::handle name : base.attr("feature_names")) {
            if (py_contains(comparison_names, name))
                common.append(name);
            else
                gaps.push_back({nb::borrow(name), "it is missing from the comparison dataset"});
        }
        // Sorting makes the order of the features independent of the column order in the base
        // dataset. The names must be comparable with each other: a mix of strings and integers
        // raises a TypeError here.
        chosen = imp("builtins.sorted")(common);
    }
    nb::list listed = drift::as_list(chosen);
    // Reached with nothing for an explicit empty list or for datasets that share no name. In the
    // second case the gaps gathered above are lost with the exception, since the caller never gets
    // to report them.
    if (listed.size() == 0)
        raise_value_error("Cannot run feature drift as the datasets  have no features in common present in  specified "
                          "feature list.");
    // Names from the common list pass this by construction, so it decides only for named and
    // significant features. It stops at the first name that either dataset lacks.
    for (nb::handle feature : listed)
        if (!py_contains(base.attr("feature_names"), feature) || !py_contains(comparison.attr("feature_names"), feature))
            raise_value_error("\"" + zq::str(feature) + "\" not present in both snapshot datasets.");
    nb::list comparable;
    // split_comparable fills `comparable` and returns the features it held back, which join any
    // names already in `gaps`. The size check ran before this, so the returned list can be empty
    // although `listed` was not; execute_feature_drift allows for that.
    for (drift::NotCompared &gap : drift::split_comparable(base, comparison, listed, comparable)) gaps.push_back(gap);
    return comparable;
}

nb::object execute_feature_drift(nb::handle cls, nb::handle given, nb::handle thresholds, nb::handle drift_measures,
                                  nb::handle ignore_lower, nb::handle ignore_upper, nb::handle features,
                                  nb::handle issue_storage_limit, nb::handle sample_rows, nb::dict kwargs) {
    const primitives::Sample sample = primitives::sample_of(sample_rows);
    nb::object snapshot = nb::borrow(given);
    nb::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    require_datasets(snapshot);
    snapshot_scans::require_execute_features(cls, snapshot, features);
    // The selection comes before the keyword check because the extra keywords are judged against
    // the selected measures. Threshold names are judged against the whole registry instead, so
    // that check knows nothing of which measures were selected.
    nb::list selected = selected_measures(drift_measures);
    drift::require_known_thresholds(drift_registry(), thresholds);
    drift::require_measure_keywords(selected, kwargs, "scan_drift_metrics");
    std::vector<drift::NotCompared> gaps;
    nb::list tested = feature_list(snapshot, features, gaps);
    // The gaps are logged before the measuring starts, and the returned value is kept because it
    // has to be joined to the result at the end.
    drift::ComparisonGaps reported = drift::report_gaps(log, "scan_drift_metrics", nb::str("feature_drift"), gaps);
    // When every feature turned out to be a gap there is nothing for a sample-size warning to be
    // about. The scan still carries on with the empty list, so the gaps reach the result.
    if (py_len(tested) > 0) warn_small_samples(log, selected, thresholds, snapshot);
    log.attr("info")("Calculating drift metrics for dataset.");
    // Must be declared ahead of the measuring call and read after it; logging the count any
    // earlier would report on work not yet done.
    measures::ExactKsFallbacks fallbacks;
    nb::object calculated = measure_features(snapshot, tested, selected, log, kwargs, sample);
    fallbacks.log_count(log, "column");
    // The whole mapping is turned into text before the logger is called, so this costs time on
    // wide datasets even when the log level drops the message.
    log.attr("info")(nb::str("Computed drift metrics for the dataset ") + nb::str(calculated));
    // The pair is ordered lower, then upper, as everywhere in this file. Swapping the two would
    // silently test the wrong side of each interval.
    nb::object result =
        test_feature_metrics(selected, calculated, thresholds, nb::make_tuple(ignore_lower, ignore_upper));
    log.attr("info")("Completed scan execution.");
    // The gaps are joined first and the storage limit applied second, so cut_issues sees the
    // complete result. The other way round, the gaps would be added after the limit had been
    // applied.
    return drift::cut_issues(drift::with_gaps(result, reported), issue_storage_limit,
                             snapshot.attr("dataset"));
}

// The intervals that execute applies when the caller gives none.
nb::dict default_thresholds(nb::handle registry) {
    // The result is keyed by each function's __name__, so two registered measures with the same
    // name would leave one entry, the later one.
    nb::dict thresholds;
    for (nb::handle measure : registry) {
        nb::object name = measure.attr("__name__");
        // No caller interval is given, and the pair (true, false) means the lower side is ignored
        // and the upper side tested; measure_interval picks the interval on those terms.
        thresholds[name] = drift::measure_interval(name, nb::none(), nb::make_tuple(true, false)).interval;
    }
    return thresholds;
}

// Serves get_scan_parameters of both scans, so they list the same four entries: thresholds, the
// two ignore flags and the measures. Features, storage limit and row sample are not listed.
nb::dict drift_scan_parameters() {
    namespace p = snapshot_scans::drift_parameters;
    // Read once and used for both the intervals and the names below, so the two entries describe
    // the same set of measures.
    nb::object registry = drift_registry();
    nb::dict parameters;
    parameters[p::thresholds.name] = default_thresholds(registry);
    parameters[p::ignore_lower_threshold.name] = snapshot_scans::default_of(p::ignore_lower_threshold, nb::handle());
    parameters[p::ignore_upper_threshold.name] = snapshot_scans::default_of(p::ignore_upper_threshold, nb::handle());
    nb::list names;
    for (nb::handle measure : registry) names.append(measure.attr("__name__"));
    parameters[p::drift_measures.name] = names;
    return parameters;
}

// ------------------------------------------------------------ target drift

nb::object measure_target(nb::handle snapshot, nb::handle drift_functions, nb::handle log, nb::dict kwargs,
                          const primitives::Sample &sample) {
    // The default Calls object is spelled out only because the sample comes after it in the
    // argument list.
    return drift_aggregates::measure_target(snapshot.attr("dataset"), snapshot.attr("comparison_dataset"),
                                            drift_functions, log, kwargs, drift_aggregates::Calls(), sample);
}

// Like its feature counterpart this measures directly with a default Sample. It does not look for
// a target gap first, which execute_target_drift does before it measures.
nb::object calculate_target_drift_measures(nb::handle snapshot, nb::handle drift_functions, nb::handle log,
                                           nb::dict kwargs) {
    return measure_target(snapshot, drift_functions, log, kwargs, primitives::Sample());
}

// The mapping is one level flatter than for features, measure name to record, since there is a
// single column. The target's name takes the place of the feature: {"psi": r} gives one test_value
// call with target_name, "psi" and r.value.
nb::object test_target_metrics(nb::handle target_name, nb::handle drift_measures, nb::handle calculated_measures,
                               nb::handle threshold_lookup, nb::handle ignore_thresholds) {
    drift::DriftTest test = drift::start_test(nb::str("target_drift"), drift_measures, threshold_lookup,
                                              ignore_thresholds, snapshot_scans::target_drift_metric_scan.get().attr("log"));
    for (nb::handle entry : calculated_measures.attr("items")()) {
        auto [measure_name, record] = unpack_to<2>(entry);
        drift::test_value(test, target_name, measure_name, record.attr("value"));
    }
    return drift::finish_test(test);
}

nb::object execute_target_drift(nb::handle cls, nb::handle given, nb::handle thresholds, nb::handle drift_measures,
                                 nb::handle ignore_lower, nb::handle ignore_upper, nb::handle issue_storage_limit,
                                 nb::handle sample_rows, nb::dict kwargs) {
    const primitives::Sample sample = primitives::sample_of(sample_rows);
    nb::object snapshot = nb::borrow(given);
    nb::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    require_datasets(snapshot);
    nb::list selected = selected_measures(drift_measures);
    drift::require_known_thresholds(drift_registry(), thresholds);
    drift::require_measure_keywords(selected, kwargs, "scan_target_drift_metrics");
    // Given without a condition, unlike in the feature scan, because the gap check comes only
    // afterwards; a target that is then not measured can still have caused this warning.
    warn_small_samples(log, selected, thresholds, snapshot);
    // a target the comparison dataset holds as values of another kind is
    // reported, not measured
    std::vector<drift::NotCompared> gaps;
    // Whether `gaps` is empty after this call decides below if the target is measured, so nothing
    // else may be put in it before then.
    drift::add_target_gap(snapshot, gaps);
    drift::ComparisonGaps reported =
        drift::report_gaps(log, "scan_target_drift_metrics", nb::str("target_drift"), gaps);
    log.attr("info")("Calculating drift metrics for dataset.");
    measures::ExactKsFallbacks fallbacks;
    // With a gap the measurements are an empty dict, so the test loop does nothing but still
    // yields a result for with_gaps to add to. The explicit nb::object gives both branches of the
    // conditional the same type.
    nb::object calculated = gaps.empty() ? measure_target(snapshot, selected, log, kwargs, sample)
                                         : nb::object(nb::dict());
    fallbacks.log_count(log, "column");
    log.attr("info")(nb::str("Computed target drift metrics for the snapshot ") + nb::str(calculated));
    // The name comes from the base dataset; the comparison dataset's own target name is not
    // consulted here.
    nb::object result = test_target_metrics(snapshot.attr("dataset").attr("target_name"), selected, calculated,
                                            thresholds, nb::make_tuple(ignore_lower, ignore_upper));
    log.attr("info")("Completed scan execution.");
    return drift::cut_issues(drift::with_gaps(result, reported), issue_storage_limit,
                             snapshot.attr("dataset"));
}

// ------------------------------------------------------------ binding

Sig drift_execute_sig(nb::handle m, bool with_features) {
    namespace p = snapshot_scans::drift_parameters;
    // The parameter list must line up with the C++ function bound to it. execute_feature_drift
    // takes `features` between the ignore flags and the storage limit and execute_target_drift has
    // no such argument, so the flag has to match the function given beside it.
    Sig sig = Sig().cls().kw("snapshot");
    if (with_features)
        snapshot_scans::execute_parameters(sig, p::feature_drift, m);
    else
        snapshot_scans::execute_parameters(sig, p::target_drift, m);
    // Further keywords are accepted at the call and judged later by require_measure_keywords, once
    // the selected measures are known.
    return sig.stars("kwargs").returns("ScanResult");
}

void def_shared_functions(nb::module_ &m) {
    // the defaults of the measures' one table (core/measures/measure_defaults_support.h)
    snapshot_scans::default_drift_thresholds.define(m, measures::default_intervals());
    // Publishing through the ModuleObjects of drift_defaults_support.h ties the Python attribute
    // to the handle that other C++ code includes, so the name is written in one place.
    snapshot_scans::default_interval_minimum_rows.define(m, measures::default_interval_minimum_rows());
    snapshot_scans::drift_below_measures.define(m, measures::drift_below_measures());
    // The default (False, False) ignores neither side, so a direct call tests both, whereas the
    // scans' listed intervals are built with the lower side ignored.
    m.attr("create_issue_aggregate_dict") =
        fn(m, "create_issue_aggregate_dict",
           Sig().a("drift_measures").a("threshold_lookup", nb::none()).a("ignore_thresholds", nb::make_tuple(false, false))
               .a("prefix", nb::str("feature_drift")),
           &create_issue_aggregate_dict);
    // Python callers who name the arguments must write ameasure_value and ameasure_name; the C++
    // parameter names are not visible to them, so renaming these in the signature breaks such
    // calls.
    m.attr("calculate_threshold_from_value") =
        fn(m, "calculate_threshold_from_value",
           Sig().at("ameasure_value", "float").at("ameasure_name", "str").a("threshold_lookup", nb::none())
               .a("ignore_thresholds", nb::make_tuple(false, false)),
           &calculate_threshold_from_value);
    m.attr("calculate_drift_measures") =
        fn(m, "calculate_drift_measures", Sig().a("snapshot").a("features").a("drift_functions").a("log").stars("kwargs"),
           &calculate_drift_measures);
    m.attr("calculate_target_drift_measures") =
        fn(m, "calculate_target_drift_measures", Sig().a("snapshot").a("drift_functions").a("log").stars("kwargs"),
           &calculate_target_drift_measures);
}

void def_feature_drift_scan(nb::module_ &m) {
    ClassNs scan(m, "DriftMetricScan", "Class for feature drift metrics snapshot scans.");
    // Feature drift is filed under the drift type, as the target and concept
    // drift scans are, so a listing of a snapshot's scans shows it as drift.
    drift::def_scan_identity(scan, "scan_drift_metrics", "DRIFT_METRICS",
                             "Scan for drift issues. This scans for issues in drift of features between the base "
                             "dataset and the comparison dataset and in the snapshot.");
    nb::object execute = scan.function(
        "execute", drift_execute_sig(m, true),
        &execute_feature_drift);
    // Hands over the same function object that was just defined as execute. PassedOn matches the
    // **kwargs in its signature, through which keywords for the measures arrive.
    drift::install_configured(scan, "scan_drift_metrics", execute, snapshot_scans::FurtherKeywords::PassedOn);
    // The class argument is ignored, so a subclass reports the same parameters.
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return drift_scan_parameters(); });
    scan.staticmethod("test_metrics",
                      Sig().a("drift_measures").a("calculated_measures").a("threshold_lookup", nb::none())
                          .a("ignore_thresholds", nb::make_tuple(false, false)).returns("ScanResult"),
                      &test_feature_metrics);
    // The class is made only after its members are added, and AbstractSnapshotScan must already be
    // an attribute of the module. Defining drift_metric_scan is what lets test_feature_metrics
    // find the log later.
    snapshot_scans::drift_metric_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

void def_target_drift_scan(nb::module_ &m) {
    ClassNs scan(m, "TargetDriftMetricScan", "Class for target drift metrics snapshot scans.");
    // Both scans share the type "DRIFT_METRICS", so the scan name is what tells them apart. The
    // same name is repeated in install_configured and in the keyword and gap messages of
    // execute_target_drift; change them together.
    drift::def_scan_identity(scan, "scan_target_drift_metrics", "DRIFT_METRICS",
                             "Scan for target drift issues. This scans for issues in drift of a target feature "
                             "between the base dataset and a comparison dataset.");
    nb::object execute = scan.function(
        "execute", drift_execute_sig(m, false),
        &execute_target_drift);
    drift::install_configured(scan, "scan_target_drift_metrics", execute, snapshot_scans::FurtherKeywords::PassedOn);
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return drift_scan_parameters(); });
    // target_name comes first here, which the feature scan's test_metrics does not have, so the
    // two static methods cannot be called interchangeably.
    scan.staticmethod("test_metrics",
                      Sig().at("target_name", "str").a("drift_measures").a("calculated_measures")
                          .a("threshold_lookup", nb::none()).a("ignore_thresholds", nb::make_tuple(false, false))
                          .returns("ScanResult"),
                      &test_target_metrics);
    snapshot_scans::target_drift_metric_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_drift_metrics_scan,
          "zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan") {
    m.attr("__doc__") = "Feature and target drift snapshot scans.";
    // Comes before the class definitions, which look up names on the module, such as the base
    // class, while they are being built.
    drift::bind_scan_names(m);
    from_import(m, "zorq_quorvel.core.measures.drift_measures", {"DRIFT_MEASURES"});
    def_shared_functions(m);
    def_feature_drift_scan(m);
    def_target_drift_scan(m);
}
