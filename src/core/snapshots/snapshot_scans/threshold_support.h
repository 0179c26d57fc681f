// The threshold evaluation that the metric scans share: each metric value is
// tested against an interval (lower, upper), both bounds inclusive; a tested
// side gets an issue aggregate named after the metric followed by
// "_below_threshold" or "_above_threshold"; an ignored side is widened to take
// the value in, so it never yields an issue; a NaN value is never an issue.
//
// Two shapes of values: a flat map from metric name to value (accuracy, bias)
// and a map from feature name to a map from metric name to record (the
// per-feature scans), whose issues carry the feature's name.
//
// Every scan module binds ScanResult, IssueBuilder, SegmentBuilder and
// IssueAggregate at its top level for its users; these functions build them
// through their own modules' headers.
#pragma once

#include "core/snapshots/snapshot_scans/abstract_scan.h"
#include "core/snapshots/snapshot_scans/scan_results.h"
#include "core/issues/issues.h"
#include "core/config.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/snapshots/types.h"
#include "host/host.h"
#include "host/names.h"

#include <string>

namespace zq::scans {

inline const char *const BELOW = "_below_threshold";
inline const char *const ABOVE = "_above_threshold";

inline nb::object metric_name(nb::handle metric_function) { return metric_function.attr("__name__"); }

// True for a value that is not equal to itself (NaN of any numeric kind).
inline bool is_nan(nb::handle value) { return !py_eq(value, value); }

// Raises ValueError unless `thresholds` (None, or a map from a name to an
// interval) holds (lower, upper) pairs of numbers: a text or a single number
// would otherwise end the scan in a bare comparison error.
inline void require_threshold_pairs(nb::handle thresholds) {
    if (thresholds.is_none()) return;
    if (!zq::isinstance(thresholds, imp("collections.abc.Mapping")))
        raise_value_error("thresholds is " + zq::repr(thresholds) +
                          "; give a map from a name to a (lower, upper) pair of numbers, such as {'psi': (0.0, 0.2)}.");
    nb::handle real = imp("numbers.Real");
    for (auto entry : nb::borrow<nb::dict>(imp("builtins.dict")(thresholds))) {
        nb::handle interval = entry.second;
        bool pair = !nb::isinstance<nb::str>(interval) && !nb::isinstance<nb::bytes>(interval) &&
                    zq::isinstance(interval, imp("collections.abc.Sequence")) && py_len(interval) == 2;
        if (pair)
            for (nb::handle bound : interval)
                pair = pair && zq::isinstance(bound, real) && !nb::isinstance<nb::str>(bound);
        if (!pair)
            raise_value_error("thresholds: the entry for " + zq::repr(entry.first) + " is " + zq::repr(interval) +
                              ", not a (lower, upper) pair of numbers; give one such as (0.0, 0.2).");
    }
}

// The registry's functions in registry order: all of them without a filter,
// else those whose name the filter holds. A name in the filter or among the
// threshold keys that the registry lacks is refused.
inline nb::list select_metrics(nb::handle registry, nb::handle metric_filter, nb::handle thresholds) {
    require_registered_names(metric_filter, registry, "metric_filter", "metric");
    require_registered_names(thresholds, registry, "thresholds", "metric");
    require_threshold_pairs(thresholds);
    nb::list selected;
    for (nb::handle metric_function : registry)
        if (metric_filter.is_none() || py_contains(metric_filter, metric_name(metric_function)))
            selected.append(metric_function);
    return selected;
}

// The names of every registered function, in registry order.
inline nb::list registry_names(nb::handle registry) {
    nb::list names;
    for (nb::handle metric_function : registry) names.append(metric_name(metric_function));
    return names;
}

// The global segment "all", tagged with the names of the tested metrics.
inline nb::object global_segment(nb::handle metrics_lookup) {
    zq::issues::SegmentRecord builder;
    builder.name = nb::str("all");
    builder.tags = nb::set(metrics_lookup.attr("keys")());
    builder.business_rule = nb::str("all");
    builder.set_mask(nb::list());
    return builder.make();
}

// The interval of a metric: the caller's entry, else the scan's own default
// for that metric, else the scan's general default.
struct IntervalDefaults {
    nb::object per_metric;  // dict from metric name to interval, or None
    nb::object general;     // the interval of any other metric
};

inline nb::object resolve_interval(nb::handle threshold_lookup, nb::handle name, const IntervalDefaults &defaults) {
    if (!threshold_lookup.is_none() && py_contains(threshold_lookup, name)) return getitem(threshold_lookup, name);
    if (!defaults.per_metric.is_none() && py_contains(defaults.per_metric, name))
        return getitem(defaults.per_metric, name);
    return defaults.general;
}

inline nb::object side_name(nb::handle name, const char *side) { return nb::str(name) + nb::str(side); }

// A copy of a scan's default intervals, so a caller cannot change the defaults
// through a result.
inline nb::dict interval_map(nb::handle registry, const IntervalDefaults &defaults) {
    nb::dict thresholds;
    for (nb::handle metric_function : registry) {
        nb::object name = metric_name(metric_function);
        thresholds[name] = resolve_interval(nb::none(), name, defaults);
    }
    return thresholds;
}

// ------------------------------------------------------------ update_issues

// Counts the test on the aggregates of the passing sides, or builds the issue
// of the failing side and counts it on that side's aggregate.
inline void update_issues([[maybe_unused]] nb::handle module, nb::handle metric_name_value, nb::handle metric_function,
                          nb::handle min_max_threshold, nb::handle issue_aggregate, nb::handle feature,
                          nb::handle issues) {
    std::vector<nb::object> name_value = unpack(metric_name_value, 2);
    std::vector<nb::object> bounds = unpack(min_max_threshold, 2);
    const nb::object &name = name_value[0], &value = name_value[1];
    const nb::object &lower = bounds[0], &upper = bounds[1];
    nb::object below = side_name(name, BELOW), above = side_name(name, ABOVE);
    nb::object aggregates_get = issue_aggregate.attr("get");
    auto count_test = [&](nb::handle aggregate_name) {
        nb::object aggregate = aggregates_get(aggregate_name);
        if (!aggregate.is_none()) zq::issues::add_issue_tested(aggregate);
    };
    if (is_nan(value) || (!py_gt(lower, value) && !py_gt(value, upper))) {
        count_test(below);
        count_test(above);
        return;
    }
    bool failed_below = py_gt(lower, value);
    nb::object failed = failed_below ? below : above;
    count_test(failed_below ? above : below);
    nb::object aggregate = getitem(issue_aggregate, failed);

    zq::issues::IssueRecord builder;
    builder.name = nb::borrow(failed);
    builder.with_metric(metric_function, value);
    if (feature.is_valid()) builder.feature = nb::borrow(feature);
    builder.segment = nb::str("all");
    builder.threshold = nb::borrow(aggregate.attr("threshold"));
    nb::object issue = builder.make();
    zq::issues::add_issue_found(aggregate, issue);
    issues.attr("append")(issue);
}

// ------------------------------------------------------------ test_metrics

struct ThresholdTest {
    nb::object module;       // the scan's module
    const char *scan_class;  // the class whose update_issues is called
    IntervalDefaults defaults;
    bool per_feature;        // values by feature, issues carry the feature
};

// Widens the ignored sides, creates the aggregates of the tested ones (once
// per name) and hands the value to the scan class's update_issues.
inline void test_value(const ThresholdTest &test, nb::handle metrics_lookup, nb::handle threshold_lookup,
                       bool ignore_lower, bool ignore_upper, nb::handle name, nb::handle value, nb::handle feature,
                       nb::dict aggregates, nb::handle issues) {
    nb::object interval = resolve_interval(threshold_lookup, name, test.defaults);
    auto [configured_lower, configured_upper] = unpack_to<2>(interval);
    nb::object lower = configured_lower, upper = configured_upper;
    nb::object metric_function = getitem(metrics_lookup, name);
    nb::object aggregate_type = issues::issue_aggregate_class.get();
    auto open_aggregate = [&](const char *side) {
        nb::object aggregate_name = side_name(name, side);
        if (aggregates.contains(aggregate_name)) return;
        aggregates[aggregate_name] = kw_call(aggregate_type, {},
                                             {{"name", aggregate_name},
                                              {"metric", metric_function},
                                              {"threshold", interval}});
    };
    bool value_is_nan = is_nan(value);
    if (ignore_lower) {
        if (!value_is_nan && py_gt(lower, value)) lower = nb::borrow(value);
    } else {
        open_aggregate(BELOW);
    }
    if (ignore_upper) {
        if (!value_is_nan && py_gt(value, upper)) upper = nb::borrow(value);
    } else {
        open_aggregate(ABOVE);
    }
    nb::object update = test.module.attr(test.scan_class).attr("update_issues");
    nb::dict call;
    call["metric_name_value"] = nb::make_tuple(name, value);
    call["ametric_function"] = metric_function;
    call["min_max_threshold"] = nb::make_tuple(lower, upper);
    call["issue_aggregate"] = aggregates;
    if (test.per_feature) call["feature"] = feature;
    call["issues"] = issues;
    call_kw(update, nb::tuple(), call);
}

inline nb::object test_metrics(const ThresholdTest &test, nb::handle metrics_list, nb::handle calculated,
                               nb::handle threshold_lookup, nb::handle ignore_thresholds) {
    nb::dict metrics_lookup;
    for (nb::handle metric_function : metrics_list) metrics_lookup[metric_name(metric_function)] = metric_function;
    nb::object segment = global_segment(metrics_lookup);
    nb::dict aggregates;
    nb::list issues;
    auto [lower_flag, upper_flag] = unpack_to<2>(ignore_thresholds);
    bool ignore_lower = truthy(lower_flag), ignore_upper = truthy(upper_flag);

    for (nb::handle entry : calculated.attr("items")()) {
        auto [key, calculated_value] = unpack_to<2>(entry);
        if (!test.per_feature) {
            test_value(test, metrics_lookup, threshold_lookup, ignore_lower, ignore_upper, key, calculated_value,
                       nb::handle(), aggregates, issues);
            continue;
        }
        // a feature and its records, metric by metric
        nb::handle feature = key;
        for (nb::handle record_entry : calculated_value.attr("items")()) {
            auto [name, record] = unpack_to<2>(record_entry);
            nb::object value = record.attr("value");
            // a metric without a value for the column raises no issue; say which
            if (value.is_none() || is_nan(value))
                test.module.attr(test.scan_class).attr("log").attr("warning")(
                    "The metric %s has no value for the column %r (no values to compare); it raises no issue there.",
                    name, feature);
            test_value(test, metrics_lookup, threshold_lookup, ignore_lower, ignore_upper, name, value, feature,
                       aggregates, issues);
        }
    }

    nb::list segments;
    segments.append(segment);
    nb::dict result;
    result["segments"] = segments;
    result["issues"] = issues;
    result["aggregate_issues"] = nb::list(aggregates.values());
    result["metrics"] = test.per_feature ? nb::object(nb::dict()) : nb::borrow(calculated);
    return call_kw(snapshot_scans::scan_result_class.get(), nb::tuple(), result);
}

// ------------------------------------------------------------ execute

// The tested result with its issues cut to the first `limit` (slice
// semantics: None keeps all, a negative limit drops from the end).
inline nb::object cut_issues(nb::handle result, nb::handle limit) {
    nb::object cut = checked(PySlice_New(nullptr, limit.ptr(), nullptr));
    nb::dict fields;
    fields["segments"] = result.attr("segments");
    fields["issues"] = getitem(result.attr("issues"), cut);
    fields["aggregate_issues"] = result.attr("aggregate_issues");
    fields["metrics"] = result.attr("metrics");
    return call_kw(snapshot_scans::scan_result_class.get(), nb::tuple(), fields);
}

// The end of every threshold scan's run: the class's own test_metrics over
// the computed values, the closing log line, and the issues cut to the
// storage limit.
inline nb::object test_and_cut_issues(nb::handle scan_class, nb::handle log,
                                      nb::handle selected, nb::handle values, nb::handle thresholds,
                                      nb::handle ignore_lower_threshold, nb::handle ignore_upper_threshold,
                                      nb::handle issue_storage_limit) {
    nb::object results = kw_call(scan_class.attr("test_metrics"), {},
                                 {{"metrics_list", selected},
                                  {"calulated_metrics", values},
                                  {"threshold_lookup", thresholds},
                                  {"ignore_thresholds",
                                   nb::make_tuple(ignore_lower_threshold, ignore_upper_threshold)}});
    log.attr("info")("Completed scan execution.");
    return cut_issues(results, issue_storage_limit);
}

// classmethod(use_config_section_for_missing_args(section)(execute))
inline void install_execute(ClassNs &scan, const char *section, nb::handle execute) {
    nb::object configured = config::config_section_decorator.get()(section)(execute);
    scan.ns["execute"] = snapshot_scans::keyword_checked_execute(configured, execute, snapshot_scans::FurtherKeywords::Ignored);
}

// The five descriptive class methods every scan defines.
inline void def_descriptions(ClassNs &scan, const char *scan_type, const char *description) {
    std::string type_name = scan_type, text = description;
    scan.classmethod("get_scan_type", Sig().cls(), [type_name](nb::handle) {
        return snapshots::snapshot_scan_type_enum.get().attr(type_name.c_str());
    });
    scan.classmethod("get_scan_name", Sig().cls(), [](nb::handle cls) { return cls.attr("SCAN_NAME"); });
    snapshot_scans::own_scan_type_hook(scan.get("get_scan_type"), type_name);
    snapshot_scans::own_scan_name_hook(scan.get("get_scan_name"));
    scan.classmethod("get_description", Sig().cls(), [text](nb::handle) { return text; });
}

// SCAN_NAME and the logger named after it.
inline void def_scan_name(ClassNs &scan, const char *scan_name) {
    scan.attr("SCAN_NAME", nb::str(scan_name));
    scan.attr("log", logger(scan_name));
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

// The static test_metrics of a threshold scan.
inline void def_test_metrics(ClassNs &scan, const ThresholdTest &test) {
    scan.staticmethod("test_metrics",
                      Sig().a("metrics_list").a("calulated_metrics").a("threshold_lookup", nb::none())
                          .a("ignore_thresholds", nb::make_tuple(false, false)).returns("ScanResult"),
                      [test](nb::handle metrics, nb::handle values, nb::handle lookup, nb::handle ignore) {
                          return test_metrics(test, metrics, values, lookup, ignore);
                      });
}

// The static update_issues of a scan over the whole dataset (its issues name
// no feature).
inline void def_dataset_update_issues(ClassNs &scan, nb::handle module) {
    nb::object owner = nb::borrow(module);
    scan.staticmethod("update_issues",
                      Sig().a("metric_name_value").a("ametric_function").a("min_max_threshold").a("issue_aggregate")
                          .a("issues"),
                      [owner](nb::handle name_value, nb::handle metric_function, nb::handle bounds,
                              nb::handle aggregates, nb::handle issues) {
                          update_issues(owner, name_value, metric_function, bounds, aggregates, nb::handle(), issues);
                      });
}

}  // namespace zq::scans
