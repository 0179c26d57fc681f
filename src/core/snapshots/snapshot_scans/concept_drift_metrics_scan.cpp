// Module zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan:
// the scan of how far the target's distribution within each bin of a feature
// moved between the snapshot's dataset and its comparison dataset. A
// feature's value for a measure is the largest distance over the bins whose
// change the rows behind them tell from chance (the rule of the drift
// measures module, concept_drift_of_counts); features the comparison dataset
// lacks or holds as values of another kind are reported, not measured.
#include "core/snapshots/snapshot_scans/concept_drift_metrics_scan.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/utils.h"
#include "core/measures/drift_measures.h"
#include "core/snapshots/snapshot_scans/drift_threshold_support.h"

#include <vector>

using namespace zq;

namespace {

// The scan selects its measures, checks thresholds and lists its default parameters through this
// one lookup, so all three work from the same registry, a replaced one included.
nb::object concept_registry() {
    return replaceable(measures::drift_measures_module, "CONCEPT_DRIFT_MEASURES", measures::kMeasureRegistry);
}

// Equivalent to table[:, index]: the table must be two-dimensional, one column for each bin, so
// the result is the distribution within that bin.
nb::object column(nb::handle table, Py_ssize_t index) {
    return getitem(table, nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(index)));
}

// The tables of a replaced calculate_conditional_probs hold only shares: a
// feature's value for a measure is the largest of its bins' distances, the
// first bin's value taken as it is and every later one cleaned.
nb::dict measures_of_tables(nb::handle tables, nb::handle drift_functions) {
    nb::dict calculated;
    for (nb::handle entry : tables.attr("items")()) {
        auto [feature, tables_of_feature] = unpack_to<2>(entry);
        auto [base_table, comparison_table] = unpack_to<2>(tables_of_feature);
        nb::dict values;
        // The dict goes into the result before it is filled; both names refer to the same object,
        // so the values set below show up there. A feature without bins keeps an empty dict.
        calculated[feature] = values;
        // The bin count comes from the base table alone and also indexes the comparison table,
        // which therefore needs at least as many columns.
        Py_ssize_t bins = nb::cast<Py_ssize_t>(getitem(base_table.attr("shape"), 1));
        for (nb::handle measure : drift_functions) {
            // With no bins there is no column 0 to start the maximum from.
            if (bins == 0) continue;
            nb::object first = measure(column(base_table, 0), column(comparison_table, 0));
            nb::object name = first.attr("name");
            double largest = nb::cast<double>(nb::float_(first.attr("value")));
            // Distances of 0.1, 0.4 and 0.2 over three bins leave 0.4. With a single bin the loop
            // does not run and the first value stands, even a NaN or an infinity.
            for (Py_ssize_t bin = 1; bin < bins; ++bin) {
                nb::object measured = measure(column(base_table, bin), column(comparison_table, bin));
                double value = measures::finite_or_zero(nb::cast<double>(nb::float_(measured.attr("value"))));
                // a NaN first value is never greater, so a later bin replaces it
                if (!(largest > value)) largest = value;
            }
            values[name] = nb::float_(largest);
        }
    }
    return calculated;
}

// Gives a dict of feature to measure name to value by one of two routes: from tables of shares
// when calculate_conditional_probs was replaced, otherwise from counts. test_metrics reads either
// result the same way.
nb::object calculate_concept_drift_measures(nb::handle snapshot, nb::handle drift_functions, nb::handle log,
                                            nb::handle number_of_bins, nb::handle features,
                                            const primitives::Sample &sample = primitives::Sample()) {
    nb::object conditional_probs =
        replaceable(datasets::utils_module, "calculate_conditional_probs", datasets::kReplacedConditionalProbs);
    nb::dict calculated;
    // The test is by object identity, so even a wrapper that calls the built-in function counts as
    // a replacement and takes the route over pandas rows.
    if (!conditional_probs.is(datasets::conditional_probs_function.get())) {
        // a replaced calculation reads pandas rows: every row of a Spark
        // snapshot's datasets on the driver, or the sample the user asked for
        nb::object on_driver = primitives::snapshot_in_process(snapshot, sample, false);
        calculated = measures_of_tables(kw_call(conditional_probs, {on_driver.attr("dataset"),
                                                                    on_driver.attr("comparison_dataset")},
                                                {{"number_of_bins", number_of_bins}}),
                                        drift_functions);
    } else {
        nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
        // None stands for every feature of the base dataset; execute passes a list only when it
        // has set some features aside.
        nb::object chosen = features.is_none() ? nb::object(base.attr("feature_names")) : nb::borrow(features);
        calculated = measures::concept_drift_of_counts(
            primitives::conditional_counts(base, comparison, chosen, number_of_bins, sample), drift_functions, log);
    }
    log.attr("info")("Calculated concept drift measures.");
    return calculated;
}

// Opens one test, feeds it each value of each feature and closes it into the scan result; the test
// object gathers the outcomes in between. A feature with an empty dict adds nothing. The log is
// read from the scan class, so the class must be defined before this runs.
nb::object test_metrics(nb::handle drift_measures, nb::handle calculated_measures, nb::handle threshold_lookup,
                        nb::handle ignore_thresholds) {
    drift::DriftTest test = drift::start_test(nb::str("concept_drift"), drift_measures, threshold_lookup,
                                              ignore_thresholds, snapshot_scans::concept_drift_metric_scan.get().attr("log"));
    for (nb::handle entry : calculated_measures.attr("items")()) {
        auto [feature, values] = unpack_to<2>(entry);
        for (nb::handle measured : values.attr("items")()) {
            auto [measure_name, value] = unpack_to<2>(measured);
            drift::test_value(test, feature, measure_name, value);
        }
    }
    return drift::finish_test(test);
}

// Checks the settings first, then sets aside what cannot be compared, measures the rest, tests the
// values against the thresholds and finally joins the reported gaps to the result. A misspelt
// threshold or keyword thus fails before any distribution is calculated.
nb::object execute(nb::handle cls, nb::handle given, nb::handle thresholds, nb::handle measure_names,
                   nb::handle ignore_lower, nb::handle ignore_upper, nb::handle issue_storage_limit,
                   nb::handle number_of_bins, nb::handle sample_rows, nb::dict kwargs) {
    const primitives::Sample sample = primitives::sample_of(sample_rows);
    nb::handle snapshot = given;
    nb::object log = cls.attr("log");
    log.attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        raise_value_error("A concept drift scan requires a snapshot with a dataset and a matching comparison dataset.");
    nb::list selected = drift::select_measures(concept_registry(), measure_names, "concept_drift_measures");
    // Thresholds are held against the whole registry, not against the selection, so one for a
    // registered measure that measure_names leaves out is still accepted.
    drift::require_known_thresholds(concept_registry(), thresholds, "concept drift measure");
    // the concept drift measures take no further options
    for (auto entry : kwargs)
        raise_type_error("scan_concept_drift_metrics() got an unexpected keyword argument " + zq::repr(entry.first));
    // An empty selection would otherwise calculate nothing and end as a scan without issues.
    if (selected.size() == 0) raise_value_error("No appplicable concept drift measures available.");
    log.attr("info")("Calculating concept drift metrics for dataset.");
    // features the comparison dataset lacks, or holds as values of another
    // kind, and a target it holds so, are reported rather than measured
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    std::vector<drift::NotCompared> gaps;
    // The target is checked before the features because every measure depends on it. When it has a
    // gap, the features are not split at all: comparable stays empty and only the target's gap is
    // reported.
    drift::add_target_gap(snapshot, gaps);
    nb::list comparable;
    if (gaps.empty()) gaps = drift::split_comparable(base, comparison, base.attr("feature_names"), comparable);
    drift::ComparisonGaps reported =
        drift::report_gaps(log, "scan_concept_drift_metrics", nb::str("concept_drift"), gaps);
    nb::object measured_features = nb::none();
    // Of ten features with two gaps, the remaining eight are measured. Without gaps the value
    // stays None, which measures all ten; with gaps and an empty list the calculation below is
    // skipped.
    if (!gaps.empty()) measured_features = comparable;
    // without a comparable target no feature can be measured
    nb::object calculated = gaps.empty() || py_len(comparable) > 0
                                ? calculate_concept_drift_measures(snapshot, selected, log, number_of_bins, measured_features, sample)
                                : nb::object(nb::dict());
    log.attr("info")(nb::str("Computed concept drift metrics for the snapshot ") + nb::str(calculated) + nb::str("."));
    log.attr("debug")(nb::str("Metrics = ") + nb::str(calculated));
    nb::object result = test_metrics(selected, calculated, thresholds, nb::make_tuple(ignore_lower, ignore_upper));
    log.attr("info")("Completed scan execution.");
    // The gaps are joined before the cut, so issue_storage_limit applies to the result with them
    // included.
    return drift::cut_issues(drift::with_gaps(result, reported), issue_storage_limit,
                             snapshot.attr("dataset"));
}

// Builds the default configuration from the registry as it is at the time of the call, so a
// measure added to it appears here with its own interval and name.
nb::dict scan_parameters() {
    nb::object registry = concept_registry();
    nb::dict thresholds;
    nb::list names;
    for (nb::handle measure : registry) {
        nb::object name = measure.attr("__name__");
        // No threshold is given, so the interval is the measure's default one. The pair follows
        // the order execute uses, lower side ignored and upper side tested, and has to agree with
        // the two ignore defaults set below.
        thresholds[name] = drift::measure_interval(name, nb::none(), nb::make_tuple(true, false)).interval;
        names.append(name);
    }
    namespace p = snapshot_scans::concept_drift_parameters;
    nb::dict parameters;
    // The keys are taken from the parameter definitions that also build execute's signature, so
    // the dict's names match the keywords execute accepts.
    parameters[p::thresholds.name] = thresholds;
    parameters[p::ignore_lower_threshold.name] = snapshot_scans::default_of(p::ignore_lower_threshold, nb::handle());
    parameters[p::ignore_upper_threshold.name] = snapshot_scans::default_of(p::ignore_upper_threshold, nb::handle());
    parameters[p::concept_drift_measures.name] = names;
    return parameters;
}

// ------------------------------------------------------------ binding

void def_execute(ClassNs &scan, nb::handle m) {
    namespace p = snapshot_scans::concept_drift_parameters;
    // The signature must list its parameters in the order of the C++ function's arguments: cls,
    // snapshot, those of p::execute, then kwargs. Most of them are plain handles, so the compiler
    // would not notice two that were swapped.
    Sig sig = Sig().cls().kw("snapshot");
    snapshot_scans::execute_parameters(sig, p::execute, m).stars("kwargs").returns("ScanResult");
    nb::object body = scan.function(
        "execute", std::move(sig),
        &execute);
    // Further keywords are passed on to execute, which refuses them with a TypeError that carries
    // the scan's public name.
    drift::install_configured(scan, "scan_concept_drift_metrics", body, snapshot_scans::FurtherKeywords::PassedOn);
}

void def_scan(nb::module_ &m) {
    ClassNs scan(m, "ConceptDriftMetricScan", "Class for concept drift metrics snapshot scans.");
    scan.attr("SCAN_NAME", nb::str("scan_concept_drift_metrics"));
    scan.attr("log", logger("scan_concept_drift_metrics"));
    def_execute(scan, m);
    drift::def_scan_getters(scan, "DRIFT_METRICS",
                            "Scan for concept drift issues. This scans for issues in drift of a feature between the "
                            "base dataset and a comparison dataset.");
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return scan_parameters(); });
    // Called directly without ignore_thresholds, this tests both sides of the interval; execute
    // always passes its own pair.
    scan.staticmethod("test_metrics",
                      Sig().a("drift_measures").a("calculated_measures").a("threshold_lookup", nb::none())
                          .a("ignore_thresholds", nb::make_tuple(false, false)).returns("ScanResult"),
                      &test_metrics);
    // The class is made only after all its members are collected, and its base is read from the
    // module, where it must already be bound. define then records the class in the module object
    // through which test_metrics finds the log.
    snapshot_scans::concept_drift_metric_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

}  // namespace

ZQ_MODULE(init_core_snapshots_snapshot_scans_concept_drift_metrics_scan,
          "zorq_quorvel.core.snapshots.snapshot_scans.concept_drift_metrics_scan") {
    m.attr("__doc__") = "Concept drift snapshot scan.";
    drift::bind_scan_names(m);
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.drift_metrics_scan",
                {"calculate_threshold_from_value", "create_issue_aggregate_dict"});
    // The Python form accepts further keywords and drops them, and it takes no sample, so it works
    // with the default Sample. execute calls the C++ function directly, so assigning another
    // function to this module attribute does not change what the scan calculates.
    m.attr("calculate_concept_drift_measures") =
        fn(m, "calculate_concept_drift_measures",
           Sig().a("snapshot").a("drift_functions").a("log").a("number_of_bins", nb::int_(10))
               .a("features", nb::none()).stars("kwargs"),
           [](nb::handle snapshot, nb::handle functions, nb::handle log, nb::handle bins, nb::handle features,
              nb::dict) { return calculate_concept_drift_measures(snapshot, functions, log, bins, features); });
    // Comes after the names are bound above, since defining the class looks up
    // AbstractSnapshotScan in this module.
    def_scan(m);
}
