// The threshold test that the feature, target and concept drift scans share.
//
// Every drift measure has a side on which it shows drift: a distance or a
// divergence shows it above its interval, the Kolmogorov-Smirnov p-value
// below (a small p-value says the two samples differ). A measure the caller
// gives no interval for takes its own default interval and is tested on its
// drift side only, whatever the ignore flags say, so a default scan reports
// real drift of every measure. An interval the caller gives is used as given,
// with the ignore flags as given. A measure the system does not know takes
// (0.5, 1.0) with the flags as given.
//
// A value that is not a number (NaN, or None from a measure without a value)
// is counted as tested on each aggregate of its measure, raises no issue and
// is logged as a warning.
#pragma once

#include "core/config.h"
#include "core/datasets/compared_features_support.h"
#include "core/measures/measure_defaults_support.h"
#include "core/issues/issues.h"
#include "core/snapshots/snapshot_scans/abstract_scan.h"
#include "core/snapshots/snapshot_scans/drift_defaults_support.h"
#include "core/snapshots/snapshot_scans/scan_results.h"
#include "core/snapshots/snapshot_scans/threshold_support.h"
#include "core/snapshots/types.h"
#include "host/host.h"
#include "host/names.h"
#include "host/unused_keywords.h"

#include <string>
#include <utility>
#include <vector>

namespace zq::drift {

// The text key of one aggregate: prefix_(measure)_below_threshold.
inline nb::str aggregate_key(nb::handle prefix, nb::handle measure_name, const char *side) {
    return nb::str("{}_({})_{}_threshold").format(prefix, measure_name, side);
}

inline nb::str aggregate_name(nb::handle prefix, const char *side) {
    return nb::str("{}_{}_threshold").format(prefix, side);
}

// A new list of the items of any iterable (list(iterable)).
inline nb::list as_list(nb::handle iterable) { return nb::borrow<nb::list>(imp("builtins.list")(iterable)); }

// A value that is no number at all: None, or NaN of any numeric kind.
// (value != value, compared for real: the interpreter's shortcut would call
// one NaN object equal to itself)
inline bool is_not_a_number(nb::handle value) {
    return value.is_none() || truthy(checked(PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE)));
}

struct MeasureInterval {
    nb::object interval;  // the configured interval
    bool ignore_lower, ignore_upper;
};

// The configured interval of a measure and the sides that are tested.
inline MeasureInterval measure_interval(nb::handle measure_name, nb::handle threshold_lookup,
                                        nb::handle ignore_thresholds) {
    auto [lower_flag, upper_flag] = unpack_to<2>(ignore_thresholds);
    bool ignore_lower = truthy(lower_flag), ignore_upper = truthy(upper_flag);
    if (!threshold_lookup.is_none() && py_contains(threshold_lookup, measure_name))
        return {getitem(threshold_lookup, measure_name), ignore_lower, ignore_upper};
    nb::object defaults = snapshot_scans::default_drift_thresholds.get();
    if (py_contains(defaults, measure_name)) {
        bool drift_below = py_contains(snapshot_scans::drift_below_measures.get(), measure_name);
        return {getitem(defaults, measure_name), !drift_below, drift_below};
    }
    return {nb::make_tuple(0.5, 1.0), ignore_lower, ignore_upper};
}

// Below a number of rows a side, a measure of binned fractions (psi,
// Jensen-Shannon) drifts by chance alone: its value between two samples of
// one distribution grows with the number of bins per row. Where such a
// measure is tested on its default interval with fewer rows than the
// interval was chosen for (DEFAULT_INTERVAL_MINIMUM_ROWS), the scan warns,
// naming the measure and the sample sizes.
inline void warn_small_samples(nb::handle log, nb::handle drift_measures, nb::handle threshold_lookup,
                               Py_ssize_t base_rows, Py_ssize_t comparison_rows) {
    nb::object minimums = snapshot_scans::default_interval_minimum_rows.get();
    nb::object defaults = snapshot_scans::default_drift_thresholds.get();
    const Py_ssize_t rows = std::min(base_rows, comparison_rows);
    for (nb::handle measure : drift_measures) {
        nb::object name = measure.attr("__name__");
        if (!threshold_lookup.is_none() && py_contains(threshold_lookup, name)) continue;
        if (!py_contains(minimums, name)) continue;
        nb::object minimum = getitem(minimums, name);
        if (rows >= nb::cast<Py_ssize_t>(minimum)) continue;
        log.attr("warning")(nb::str("Drift measure {}: the samples hold {} and {} rows, too few for its default interval "
                                    "{}, which flags columns that have not drifted below {} rows a side; compare larger "
                                    "samples or give the measure an interval in thresholds.")
                                .format(name, base_rows, comparison_rows, getitem(defaults, name), minimum));
    }
}

inline nb::dict create_issue_aggregate_dict(nb::handle drift_measures, nb::handle threshold_lookup,
                                            nb::handle ignore_thresholds, nb::handle prefix) {
    unpack(ignore_thresholds, 2);
    nb::object aggregate_type = issues::issue_aggregate_class.get();
    nb::dict aggregates;
    for (nb::handle measure : drift_measures) {
        nb::object name = measure.attr("__name__");
        MeasureInterval tested = measure_interval(name, threshold_lookup, ignore_thresholds);
        unpack(tested.interval, 2);
        if (!tested.ignore_lower)
            aggregates[aggregate_key(prefix, name, "below")] = kw_call(
                aggregate_type, {},
                {{"name", aggregate_name(prefix, "below")}, {"threshold", tested.interval}, {"measure", measure}});
        if (!tested.ignore_upper)
            aggregates[aggregate_key(prefix, name, "above")] = kw_call(
                aggregate_type, {},
                {{"name", aggregate_name(prefix, "above")}, {"threshold", tested.interval}, {"measure", measure}});
    }
    return aggregates;
}

// (effective lower, effective upper, configured interval): an ignored side is
// widened to take the value in.
inline nb::tuple calculate_threshold_from_value(nb::handle value, nb::handle measure_name,
                                                nb::handle threshold_lookup, nb::handle ignore_thresholds) {
    MeasureInterval tested = measure_interval(measure_name, threshold_lookup, ignore_thresholds);
    auto [configured_lower, configured_upper] = unpack_to<2>(tested.interval);
    nb::object lower = configured_lower, upper = configured_upper;
    if (!is_not_a_number(value)) {
        if (tested.ignore_lower && !py_gt(value, lower)) lower = nb::borrow(value);
        if (tested.ignore_upper && !py_gt(upper, value)) upper = nb::borrow(value);
    }
    return nb::make_tuple(lower, upper, tested.interval);
}

// The state of one threshold test run.
struct DriftTest {
    nb::object prefix;       // "feature_drift", "target_drift", "concept_drift"
    nb::object lookup;       // threshold lookup or None
    nb::object ignore;       // the ignore pair
    nb::dict aggregates;     // from create_issue_aggregate_dict
    nb::dict measures;       // measure name -> callable
    nb::list issues;
    nb::object log;          // the scan's logger
};

inline void count_tested(DriftTest &test, nb::handle key) {
    if (test.aggregates.contains(key)) zq::issues::add_issue_tested(getitem(test.aggregates, key));
}

// Tests one value of one measure for one feature (or the target).
inline void test_value(DriftTest &test, nb::handle feature, nb::handle measure_name, nb::handle value) {
    nb::str below = aggregate_key(test.prefix, measure_name, "below");
    nb::str above = aggregate_key(test.prefix, measure_name, "above");
    if (is_not_a_number(value)) {
        test.log.attr("warning")(nb::str("Drift measure {} of {} has no numeric value ({!r}); it is counted as tested "
                                         "and raises no issue.")
                                     .format(measure_name, feature, value));
        count_tested(test, below);
        count_tested(test, above);
        return;
    }
    nb::tuple bounds = calculate_threshold_from_value(value, measure_name, test.lookup, test.ignore);
    nb::handle lower = bounds[0], upper = bounds[1], interval = bounds[2];
    if (!py_gt(lower, value) && !py_gt(value, upper)) {
        count_tested(test, below);
        count_tested(test, above);
        return;
    }
    bool found_below = py_gt(lower, value);
    nb::str found = found_below ? below : above;
    count_tested(test, found_below ? above : below);
    nb::object aggregate = getitem(test.aggregates, found);
    zq::issues::IssueRecord record;
    record.name = aggregate.attr("name");
    record.feature = nb::borrow(feature);
    record.with_measure(getitem(test.measures, measure_name), value);
    record.segment = nb::str("all");
    record.threshold = nb::borrow(interval);
    nb::object issue = record.make();
    zq::issues::add_issue_found(aggregate, issue);
    test.issues.append(issue);
}

inline DriftTest start_test(nb::handle prefix, nb::handle drift_measures,
                            nb::handle threshold_lookup, nb::handle ignore_thresholds, nb::handle log) {
    DriftTest test;
    test.prefix = nb::borrow(prefix);
    test.lookup = nb::borrow(threshold_lookup);
    test.ignore = nb::borrow(ignore_thresholds);
    for (nb::handle measure : drift_measures) test.measures[measure.attr("__name__")] = measure;
    test.aggregates = create_issue_aggregate_dict(drift_measures, threshold_lookup, ignore_thresholds, prefix);
    measures::IgnoredBounds ignored("ignore_lower_threshold", "ignore_upper_threshold");
    for (nb::handle measure : drift_measures) {
        nb::object name = measure.attr("__name__");
        if (threshold_lookup.is_none() || !py_contains(threshold_lookup, name)) continue;
        MeasureInterval given = measure_interval(name, threshold_lookup, ignore_thresholds);
        ignored.add(name, given.interval, given.ignore_lower, given.ignore_upper);
    }
    ignored.warn();
    test.log = nb::borrow(log);
    return test;
}

// The global segment "all", tagged with the names of the tested measures.
inline nb::object measures_segment(const DriftTest &test) {
    zq::issues::SegmentRecord segment;
    segment.name = nb::str("all");
    segment.tags = nb::set(test.measures.attr("keys")());
    segment.business_rule = nb::str("all");
    segment.set_mask(nb::list());
    return segment.make();
}

inline nb::object finish_test(const DriftTest &test) {
    nb::list segments;
    segments.append(measures_segment(test));
    return kw_call(snapshot_scans::scan_result_class.get(), {},
                   {{"segments", segments},
                    {"issues", test.issues},
                    {"aggregate_issues", as_list(test.aggregates.values())},
                    {"metrics", nb::dict()}});
}

// The registry's measures whose names the filter holds (all without one), in
// registry order. A name that the registry lacks is refused.
inline nb::list select_measures(nb::handle registry, nb::handle names, const char *parameter = "drift_measures") {
    require_registered_names(names, registry, parameter, "drift measure");
    nb::list selected;
    for (nb::handle measure : registry)
        if (names.is_none() || py_contains(names, measure.attr("__name__"))) selected.append(measure);
    return selected;
}

// Refuses threshold keys that name no measure of the registry.
inline void require_known_thresholds(nb::handle registry, nb::handle thresholds, const char *kind = "drift measure") {
    require_registered_names(thresholds, registry, "thresholds", kind);
    scans::require_threshold_pairs(thresholds);
}

// Refuses a further keyword that none of the selected measures declares, nor
// any of `also` (the objects further keywords reach on their way): the
// measures would drop it unseen.
inline void require_measure_keywords(nb::handle selected, nb::dict kwargs, const char *operation,
                                     std::initializer_list<nb::handle> also = {}) {
    if (kwargs.size() == 0) return;
    nb::set accepted;
    for (nb::handle measure : selected)
        if (!add_keyword_parameters(measure, 2, accepted)) return;
    for (nb::handle target : also)
        if (!add_keyword_parameters(target, 0, accepted)) return;
    for (auto entry : kwargs) {
        if (accepted.contains(entry.first)) continue;
        nb::list known = nb::borrow<nb::list>(imp("builtins.sorted")(accepted));
        raise_type_error(std::string(operation) + "() got an unexpected keyword argument " + zq::repr(entry.first) +
                         " (the keywords it passes on are: " + zq::str(nb::str(", ").attr("join")(known)) + ")");
    }
}

// The segments of a result, with the segment "all" (which test_metrics
// builds from an empty mask, so without a size) marked global and sized by
// the rows of the base dataset, as the drift pipelines report it.
inline nb::list sized_segments(nb::handle segments, nb::handle base_dataset) {
    nb::list sized;
    for (nb::handle segment : segments) {
        if (!py_eq(segment.attr("name"), nb::str("all")) || truthy(segment.attr("is_global"))) {
            sized.append(segment);
            continue;
        }
        sized.append(kw_call(imp("dataclasses.replace"), {segment},
                             {{"is_global", nb::bool_(true)},
                              {"number_of_samples", base_dataset.attr("number_of_samples")}}));
    }
    return sized;
}

// ------------------------------------------------------------ what can be compared

using datasets::NotCompared;
using datasets::split_comparable;

// The target, when the snapshot's comparison dataset holds it as values of
// another kind.
inline void add_target_gap(nb::handle snapshot, std::vector<NotCompared> &gaps) {
    datasets::add_target_gap(snapshot.attr("dataset"), snapshot.attr("comparison_dataset"), gaps);
}

// What a scan did not compare: one warning naming every feature and why, and
// an issue "<prefix>_not_compared" per feature with its aggregate, which the
// result carries ahead of the measured issues.
struct ComparisonGaps {
    nb::list issues;
    nb::object aggregate;  // invalid when nothing was left out
};

inline ComparisonGaps report_gaps(nb::handle log, const char *scan_name, nb::handle prefix,
                                  const std::vector<NotCompared> &gaps) {
    ComparisonGaps reported;
    if (gaps.empty()) return reported;
    datasets::warn_not_compared(log, scan_name, gaps);
    nb::str issue_name = nb::str("{}_not_compared").format(prefix);
    reported.aggregate = issues::issue_aggregate_class.get()(issue_name);
    for (const NotCompared &gap : gaps) {
        zq::issues::IssueRecord record;
        record.name = issue_name;
        record.feature = gap.name;
        record.segment = nb::str("all");
        record.error_overview = nb::str("{} was not compared: {}.").format(gap.name, nb::str(gap.reason.c_str()));
        record.recommended_actions = nb::str(
            "Give the comparison dataset the same columns as the dataset, each holding values of the same kind "
            "(numbers or text).");
        nb::object issue = record.make();
        zq::issues::add_issue_found(reported.aggregate, issue);
        reported.issues.append(issue);
    }
    return reported;
}

// The result with the issues of what was not compared ahead of its own, and
// their aggregate after its own.
inline nb::object with_gaps(nb::handle result, const ComparisonGaps &gaps) {
    if (!gaps.aggregate.is_valid()) return nb::borrow(result);
    nb::list issues = nb::borrow<nb::list>(imp("builtins.list")(gaps.issues));
    issues.extend(result.attr("issues"));
    nb::list aggregates = as_list(result.attr("aggregate_issues"));
    aggregates.append(gaps.aggregate);
    return kw_call(snapshot_scans::scan_result_class.get(), {},
                   {{"segments", result.attr("segments")},
                    {"issues", issues},
                    {"aggregate_issues", aggregates},
                    {"metrics", result.attr("metrics")}});
}

// The result with its issues cut to the first `limit` and its global segment
// sized by the rows of `base_dataset`.
inline nb::object cut_issues(nb::handle result, nb::handle limit, nb::handle base_dataset) {
    nb::object cut = checked(PySlice_New(nullptr, limit.ptr(), nullptr));
    return kw_call(snapshot_scans::scan_result_class.get(), {},
                   {{"segments", sized_segments(result.attr("segments"), base_dataset)},
                    {"issues", getitem(result.attr("issues"), cut)},
                    {"aggregate_issues", result.attr("aggregate_issues")},
                    {"metrics", result.attr("metrics")}});
}

// classmethod(use_config_section_for_missing_args(section)(execute)), its
// further keywords checked as `further` says (`also_read`: the ones it reads
// all the same).
inline void install_configured(ClassNs &scan, const char *section, nb::handle execute,
                               snapshot_scans::FurtherKeywords further = snapshot_scans::FurtherKeywords::Ignored,
                               std::initializer_list<const char *> also_read = {}) {
    nb::object configured = config::config_section_decorator.get()(section)(execute);
    scan.ns["execute"] = snapshot_scans::keyword_checked_execute(configured, execute, further, also_read);
}

// The scan's getters of its type, name and description, in that order.
inline void def_scan_getters(ClassNs &scan, const char *scan_type, const char *description) {
    std::string type_name = scan_type, text = description;
    scan.classmethod("get_scan_type", Sig().cls(), [type_name](nb::handle) {
        return snapshots::snapshot_scan_type_enum.get().attr(type_name.c_str());
    });
    scan.classmethod("get_scan_name", Sig().cls(), [](nb::handle cls) { return cls.attr("SCAN_NAME"); });
    snapshot_scans::own_scan_type_hook(scan.get("get_scan_type"), type_name);
    snapshot_scans::own_scan_name_hook(scan.get("get_scan_name"));
    scan.classmethod("get_description", Sig().cls(), [text](nb::handle) { return text; });
}

// SCAN_NAME, the logger named after it and the three fixed answers.
inline void def_scan_identity(ClassNs &scan, const char *scan_name, const char *scan_type, const char *description) {
    scan.attr("SCAN_NAME", nb::str(scan_name));
    scan.attr("log", logger(scan_name));
    def_scan_getters(scan, scan_type, description);
}

// The names every scan module binds at its top level.
inline void bind_scan_names(nb::module_ &m) {
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.abstract_scan",
                {"AbstractSnapshotScan", "DEFAULT_ISSUE_LIMIT"});
    from_import(m, "zorq_quorvel.core.snapshots.snapshot_scans.scan_results", {"ScanResult"});
    from_import(m, "zorq_quorvel.core.snapshots.types", {"SnapshotScanType"});
    from_import(m, "zorq_quorvel.core.issues.issues", {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    from_import(m, "zorq_quorvel.core.config", {"use_config_section_for_missing_args"});
}

}  // namespace zq::drift
