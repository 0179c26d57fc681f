// The metric scans that evaluate a registry feature by feature on whole
// columns (categorical data, distribution change, mixed data types): the
// metric values are a map from feature to a map from metric name to record,
// and each issue names its feature. One description per scan says where they
// differ.
#pragma once

#include "core/metrics/registries_support.h"
#include "core/datasets/aggregate_primitives_support.h"
#include "core/datasets/compared_features_support.h"
#include "core/snapshots/snapshot_scans/drift_threshold_support.h"
#include "core/snapshots/snapshot_scans/scan_parameters_support.h"
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/snapshots/snapshot_scans/threshold_support.h"

#include <vector>

namespace zq::scans {

struct FeatureScan {
    const char *scan_class;          // "CategoricalDataMetricsScan"
    const char *scan_name;           // SCAN_NAME and configuration section
    const char *scan_type;           // member of SnapshotScanType
    const char *registry_module;     // module holding the registry
    const char *registry;            // its name
    const char *functions_keyword;   // calculate_metrics' keyword for the selected functions
    const char *missing_datasets;    // message of the dataset check
    bool compares_datasets;          // base column against the comparison column
    const char *default_features;    // "categorical_features", "continuous_features" or "features" (its text columns)
    const char *calculating;         // info line before the computation
    const char *computed;            // info line before the values
    const char *debug_prefix;        // debug line per metric
    // execute's default sides, declared in the scan's header
    const snapshot_scans::ScanParameter *ignore_lower, *ignore_upper;
    const char *description;
    const char *class_doc;
    const char *not_compared;        // prefix of the "<prefix>_not_compared" issues of a comparing scan
    // metrics computed only when the caller names them in metric_filter or
    // thresholds (a null-terminated list; none by default)
    const char *const *named_only = nullptr;
    // metrics that judge a column by its values present: each is handed the
    // column without its missing values (a null-terminated list; none by
    // default)
    const char *const *present_only = nullptr;
    // the metrics read which categories a column holds: each column is read
    // through the dataset's category columns (a back end computing them over
    // every row may hand each value once)
    bool reads_categories = false;
    // The metric values of `features` (a map from feature to a map from
    // metric name to record) computed from the aggregate primitives of both
    // datasets, or an invalid object when one of `metric_functions` or of the
    // columns is not one they compute. Used where the back end's own
    // calculations are the primitives (its registered_type is None) or a
    // sample is asked for; such a scan takes `sample_rows`. Null: the metrics
    // always read the columns.
    nb::object (*by_aggregates)(nb::handle base, nb::handle comparison, nb::handle features,
                                nb::handle metric_functions, const primitives::Sample &sample) = nullptr;
    // The metrics read each column's values regardless of their order: each
    // column is read through the dataset's counted values (its distinct
    // values with their counts, over every row or the sample asked for), and
    // this gives the record of `metric_function` from them, or an invalid
    // object when it is not a metric that reads them (one the user
    // registered is handed the column's rows). Such a scan takes
    // `sample_rows`. Null: the metrics read the columns.
    nb::object (*from_counted)(nb::handle metric_function, const primitives::CountedColumn &column) = nullptr;
    // With from_counted: whether `metric_function` reads the counted values
    // (else it reads the column's rows: on a back end that keeps its rows
    // elsewhere the scan then reads every row in this process)...
    bool (*reads_counts)(nb::handle metric_function) = nullptr;
    // ... the tally the back end may take of a column's values where it holds
    // them, for the selected metrics (see primitives::counted_values) ...
    nb::object (*tally)(nb::handle metric_functions) = nullptr;
    // ... and the record of `metric_function` from a column's tallied parts.
    nb::object (*from_parts)(nb::handle metric_function, const primitives::CountedColumn &column) = nullptr;
    // With reads_categories on a comparing scan: the built-in metrics whose
    // value follows from the categories one column holds and the other lacks
    // (a null-terminated list). Where every metric called is one of them and
    // the back end compares the categories itself (primitives::category_gaps,
    // on Spark in Spark), each column is handed as the categories only it
    // holds, each once, and the categories both hold stay with the back end.
    const char *const *reads_gaps = nullptr;
};

// Whether the scan takes `sample_rows`.
inline bool takes_sample(const FeatureScan &scan) { return scan.by_aggregates != nullptr || scan.from_counted != nullptr; }

// Whether `name` is one of the null-terminated `names`.
inline bool listed(const char *const *names, nb::handle name) {
    for (const char *const *entry = names; entry != nullptr && *entry != nullptr; ++entry)
        if (nb::str(*entry).equal(name)) return true;
    return false;
}

inline nb::object feature_registry(const FeatureScan &scan) {
    return replaceable(PackageModule(scan.registry_module), scan.registry, metrics::kMetricRegistry);
}

// The metrics a scan runs when the caller gives no metric_filter: every
// registered one but those the scan runs only when named, unless the
// caller's thresholds name them. None when that is every metric.
inline nb::object default_metric_filter(const FeatureScan &scan, nb::handle thresholds) {
    if (scan.named_only == nullptr) return nb::none();
    nb::list names;
    for (nb::handle name : registry_names(feature_registry(scan))) {
        bool left_out = listed(scan.named_only, name);
        if (left_out && !thresholds.is_none() && py_contains(thresholds, name)) left_out = false;
        if (!left_out) names.append(name);
    }
    return names;
}

// A column the dataset holds: one of its features or its target.
inline bool holds_column(nb::handle dataset, nb::handle name) {
    return py_contains(dataset.attr("feature_names"), name) || py_eq(dataset.attr("target_name"), name);
}

// The scan's own feature list. For "features": the columns of the dataset's
// feature data that hold text (object, string or categorical columns); a
// numeric column holds one type by construction, and the text checks refuse
// it, so it would only make the scan fail.
inline nb::object default_features(const FeatureScan &scan, nb::handle dataset) {
    if (std::string(scan.default_features) != "features") return dataset.attr(scan.default_features);
    return primitives::text_features(dataset);
}

// The counted values of `features` of one dataset, in their order, or none
// when the back end does not count one of them.
inline std::vector<primitives::CountedColumn> counted_columns(nb::handle dataset, nb::handle features,
                                                              const primitives::Sample &sample, nb::handle tally) {
    std::vector<primitives::ColumnRef> columns;
    nb::object target_name = dataset.attr("target_name");
    for (nb::handle feature : features) columns.push_back({nb::borrow(feature), py_eq(feature, target_name)});
    std::vector<primitives::CountedColumn> counted = primitives::counted_values(dataset, columns, sample, tally);
    if (counted.size() != columns.size()) return {};
    return counted;
}

inline void log_metric(const FeatureScan &scan, nb::handle log, nb::handle name, nb::handle feature,
                       nb::handle records) {
    log.attr("debug")(nb::str(scan.debug_prefix) + nb::str(name) + nb::str("' for ") + nb::str(feature) +
                      nb::str(" - ") + nb::str(records));
}

// The metric values of `features` of the snapshot's dataset from their
// counted values (`counted`, in the order of `features`): each built-in
// metric reads the distinct values with their counts, a metric the user
// registered the column's rows (made once per column, and only then).
inline nb::dict counted_feature_metrics(const FeatureScan &scan, nb::handle features,
                                        const std::vector<primitives::CountedColumn> &counted,
                                        nb::handle metric_functions, nb::handle log) {
    bool debug = truthy(log.attr("isEnabledFor")(imp("logging.DEBUG")));
    nb::dict values;
    size_t c = 0;
    for (nb::handle feature : features) {
        const primitives::CountedColumn &column = counted[c++];
        nb::dict records;
        values[feature] = records;
        primitives::CountedColumn present;  // without the missing values, made when a metric needs them
        nb::object rows, present_rows;      // the rows of each, made when a metric of the user's reads them
        for (nb::handle metric_function : metric_functions) {
            nb::object name = metric_name(metric_function);
            if (column.parts.is_valid()) {
                // tallied where the back end holds the values
                nb::object record = scan.from_parts != nullptr ? scan.from_parts(metric_function, column) : nb::object();
                if (!record.is_valid())
                    raise_value_error("The column " + zq::repr(feature) + " was tallied where its rows are, which " +
                                      zq::repr(name) + " does not read.");
                records[name] = record;
                if (debug) log_metric(scan, log, name, feature, records);
                continue;
            }
            const bool present_values = listed(scan.present_only, name);
            if (present_values && !present.values.is_valid()) present = primitives::without_missing(column);
            const primitives::CountedColumn &read = present_values ? present : column;
            nb::object record = scan.from_counted(metric_function, read);
            if (!record.is_valid()) {
                nb::object &whole = present_values ? present_rows : rows;
                if (!whole.is_valid()) whole = primitives::rows_of_counted(read);
                record = metric_function(whole);
            }
            records[name] = record;
            if (debug) log_metric(scan, log, name, feature, records);
        }
    }
    return values;
}

inline nb::dict calculate_feature_metrics(const FeatureScan &scan, nb::handle snapshot, nb::handle features,
                                          nb::handle metric_functions, nb::handle log, nb::dict kwargs) {
    nb::object base = snapshot.attr("dataset");
    nb::object comparison = scan.compares_datasets ? nb::object(snapshot.attr("comparison_dataset")) : nb::none();
    bool debug = truthy(log.attr("isEnabledFor")(imp("logging.DEBUG")));
    nb::list held;
    for (nb::handle feature : features)
        if (!scan.compares_datasets || (holds_column(base, feature) && holds_column(comparison, feature)))
            held.append(feature);
    // the columns of every feature read at once, from each dataset
    nb::dict base_columns, comparison_columns;
    bool by_gaps = scan.reads_categories && scan.compares_datasets && scan.reads_gaps != nullptr && py_len(held) > 0;
    if (by_gaps) {
        nb::object registry = PackageModule(scan.registry_module).get();
        for (nb::handle metric_function : metric_functions) {
            nb::object name = metric_name(metric_function);
            by_gaps = by_gaps && listed(scan.reads_gaps, name) &&
                      metric_function.is(nb::getattr(registry, nb::str(name), nb::none()));
        }
    }
    std::vector<primitives::CategoryGaps> gaps;
    if (by_gaps && primitives::category_gaps(base, comparison, held, gaps)) {
        nb::object series = imp("pandas.Series");
        Py_ssize_t at = 0;
        for (nb::handle feature : held) {
            const primitives::CategoryGaps &found = gaps[(size_t)at++];
            base_columns[feature] = kw_call(series, {found.only_base}, {{"name", feature}, {"dtype", nb::str("object")}});
            comparison_columns[feature] =
                kw_call(series, {found.only_comparison}, {{"name", feature}, {"dtype", nb::str("object")}});
        }
    } else if (scan.reads_categories) {
        base_columns = primitives::category_columns(base, held);
        if (scan.compares_datasets) comparison_columns = primitives::category_columns(comparison, held);
    }
    auto column_of = [&](nb::handle dataset, nb::dict &read, nb::handle feature) -> nb::object {
        if (read.contains(feature)) return read[feature];
        return dataset.attr("get_segment_data")(feature);
    };
    nb::dict values;
    for (nb::handle feature : held) {
        nb::dict records;
        values[feature] = records;
        // each column is fetched once and shared by every metric
        nb::list columns;
        columns.append(column_of(base, base_columns, feature));
        if (scan.compares_datasets) columns.append(column_of(comparison, comparison_columns, feature));
        nb::tuple arguments = nb::tuple(columns);
        nb::object present;  // the columns without their missing values, made when a metric needs them
        for (nb::handle metric_function : metric_functions) {
            nb::object name = metric_name(metric_function);
            bool present_values = listed(scan.present_only, name);
            if (present_values && !present.is_valid()) {
                nb::list kept;
                for (nb::handle column : columns)
                    kept.append(nb::hasattr(column, "dropna") ? column.attr("dropna")() : nb::borrow(column));
                present = nb::tuple(kept);
            }
            records[name] = call_kw(metric_function, present_values ? nb::borrow<nb::tuple>(present) : arguments, kwargs);
            if (debug) log_metric(scan, log, name, feature, records);
        }
    }
    return values;
}

inline nb::object execute_feature_scan(const FeatureScan &scan, nb::handle module, nb::handle given,
                                       nb::handle thresholds, nb::handle ignore_lower_threshold,
                                       nb::handle ignore_upper_threshold, nb::handle features,
                                       nb::handle metric_filter, nb::handle issue_storage_limit,
                                       nb::handle sample_rows = nb::none()) {
    const primitives::Sample sample = primitives::sample_of(sample_rows);
    nb::object snapshot = nb::borrow(given);
    nb::object scan_class = module.attr(scan.scan_class);
    nb::object log = scan_class.attr("log");
    log.attr("info")("Starting scan execution.");
    snapshot_scans::require_execute_features(scan_class, snapshot, features);
    nb::object dataset = snapshot.attr("dataset");
    if (dataset.is_none() || (scan.compares_datasets && snapshot.attr("comparison_dataset").is_none()))
        raise_value_error(scan.missing_datasets);
    require_registered_names(thresholds, feature_registry(scan), "thresholds", "metric");
    nb::object chosen = metric_filter.is_none() ? default_metric_filter(scan, thresholds) : nb::borrow(metric_filter);
    nb::list selected = select_metrics(feature_registry(scan), chosen, thresholds);
    // the metrics from the aggregate primitives where the back end computes
    // them (or a sample is asked for); else the columns, read on the driver
    // for a back end that computes no metric of its own
    const bool from_aggregates =
        scan.by_aggregates != nullptr &&
        (sample.rows > 0 || primitives::backend_of(dataset).registered_type().is_none());
    log.attr("info")(scan.calculating);
    nb::object scanned = truthy(features) ? nb::borrow(features) : default_features(scan, dataset);
    // features the comparison dataset lacks, or holds as values of another
    // kind, are reported rather than measured, as the drift scans do
    drift::ComparisonGaps reported;
    if (scan.compares_datasets) {
        nb::object comparison = snapshot.attr("comparison_dataset");
        nb::list comparable, features_only;
        nb::object target_name = dataset.attr("target_name");
        // (a name the dataset itself lacks is no gap of the comparison)
        for (nb::handle name : scanned)
            if (!py_eq(name, target_name) && py_contains(dataset.attr("feature_names"), name))
                features_only.append(name);
        std::vector<drift::NotCompared> gaps =
            datasets::split_comparable_kinds(dataset, comparison, features_only, comparable);
        // the target is scanned where it is asked for and both datasets hold it
        if (py_contains(scanned, target_name) && py_eq(comparison.attr("target_name"), target_name))
            comparable.append(target_name);
        reported = drift::report_gaps(log, scan.scan_name, nb::str(scan.not_compared), gaps);
        if (!gaps.empty()) scanned = comparable;
    }
    nb::object values;
    if (from_aggregates)
        values = scan.by_aggregates(dataset, snapshot.attr("comparison_dataset"), scanned, selected, sample);
    // a metric that reads the column's rows has a back end that keeps its
    // rows elsewhere hand them all to this process (the road below)
    bool counted_road = scan.from_counted != nullptr && !scan.compares_datasets;
    if (counted_road && scan.reads_counts != nullptr && primitives::rows_of(dataset) == primitives::Rows::Elsewhere)
        for (nb::handle metric_function : selected)
            if (!scan.reads_counts(metric_function)) counted_road = false;
    if (!values.is_valid() && counted_road) {
        nb::object tally = scan.tally != nullptr ? scan.tally(selected) : nb::object(nb::none());
        std::vector<primitives::CountedColumn> counted = counted_columns(dataset, scanned, sample, tally);
        if (!counted.empty() || py_len(scanned) == 0)
            values = counted_feature_metrics(scan, scanned, counted, selected, log);
    }
    if (!values.is_valid()) {
        // (the per-feature metrics read no predictions) a metric of the
        // user's reads pandas columns: every row of a Spark snapshot's
        // datasets is brought to the driver, or the sample the user asked for
        if (!scan.reads_categories)
            snapshot = primitives::snapshot_in_process(given, sample, false);
        nb::dict call;
        call["snapshot"] = snapshot;
        call[scan.functions_keyword] = selected;
        call["features"] = scanned;
        call["log"] = log;
        values = call_kw(scan_class.attr("calculate_metrics"), nb::tuple(), call);
    }
    log.attr("info")(nb::str(scan.computed) + nb::str(values));
    return drift::with_gaps(test_and_cut_issues(scan_class, log, selected, values, thresholds,
                                                ignore_lower_threshold, ignore_upper_threshold, issue_storage_limit),
                            reported);
}

// What execute applies by default: the intervals, the two flags, every
// registered metric and the scan's own feature choice.
inline nb::dict feature_scan_parameters(const FeatureScan &scan, const IntervalDefaults &defaults) {
    namespace p = snapshot_scans::shared_parameters;
    nb::object registry = feature_registry(scan);
    nb::dict parameters;
    parameters[p::metric_thresholds.name] = interval_map(registry, defaults);
    snapshot_scans::add_default(parameters, *scan.ignore_lower);
    snapshot_scans::add_default(parameters, *scan.ignore_upper);
    nb::object chosen = default_metric_filter(scan, nb::none());
    parameters[p::metric_filter.name] = chosen.is_none() ? nb::object(registry_names(registry)) : chosen;
    parameters[p::feature_list.name] = nb::none();
    if (takes_sample(scan)) snapshot_scans::add_default(parameters, p::sample_rows);
    return parameters;
}

// ------------------------------------------------------------ binding

inline void def_feature_execute(ClassNs &scan_ns, nb::handle module, const FeatureScan &scan) {
    namespace p = snapshot_scans::shared_parameters;
    nb::object owner = nb::borrow(module);
    const snapshot_scans::ScanParameter *const parameters[] = {
        &p::metric_thresholds, scan.ignore_lower, scan.ignore_upper, &p::feature_list_required, &p::metric_filter,
        &p::positive_outcome_label, &p::negative_outcome_label, &p::issue_storage_limit};
    Sig signature = Sig().cls().kw("snapshot");
    snapshot_scans::execute_parameters(signature, parameters, module).stars("kwargs").returns("ScanResult");
    if (takes_sample(scan)) {
        Sig sampled = Sig().cls().kw("snapshot");
        const snapshot_scans::ScanParameter *const with_sample[] = {
            &p::metric_thresholds, scan.ignore_lower, scan.ignore_upper, &p::feature_list_required,
            &p::metric_filter, &p::positive_outcome_label, &p::negative_outcome_label, &p::issue_storage_limit,
            &p::sample_rows};
        snapshot_scans::execute_parameters(sampled, with_sample, module).stars("kwargs").returns("ScanResult");
        nb::object body = scan_ns.function(
            "execute", std::move(sampled),
            [owner, scan](nb::handle, nb::handle snapshot, nb::handle thresholds, nb::handle ignore_lower,
                          nb::handle ignore_upper, nb::handle features, nb::handle metric_filter, nb::handle,
                          nb::handle, nb::handle limit, nb::handle sample_rows, nb::dict) {
                return execute_feature_scan(scan, owner, snapshot, thresholds, ignore_lower, ignore_upper, features,
                                            metric_filter, limit, sample_rows);
            });
        install_execute(scan_ns, scan.scan_name, body);
        return;
    }
    nb::object body = scan_ns.function(
        "execute", std::move(signature),
        [owner, scan](nb::handle, nb::handle snapshot, nb::handle thresholds, nb::handle ignore_lower,
                      nb::handle ignore_upper, nb::handle features, nb::handle metric_filter, nb::handle,
                      nb::handle, nb::handle limit, nb::dict) {
            return execute_feature_scan(scan, owner, snapshot, thresholds, ignore_lower, ignore_upper, features,
                                        metric_filter, limit);
        });
    install_execute(scan_ns, scan.scan_name, body);
}

inline void def_feature_steps(ClassNs &scan_ns, nb::handle module, const FeatureScan &scan,
                              const IntervalDefaults &defaults) {
    nb::object owner = nb::borrow(module);
    ThresholdTest test{owner, scan.scan_class, defaults, true};
    scan_ns.staticmethod("calculate_metrics",
                         Sig().a("snapshot").at("features", "List[str]").a(scan.functions_keyword)
                             .at("log", "logging.Logger").stars("kwargs"),
                         [scan](nb::handle snapshot, nb::handle features, nb::handle functions, nb::handle log,
                                nb::dict kwargs) {
                             return calculate_feature_metrics(scan, snapshot, features, functions, log, kwargs);
                         });
    def_test_metrics(scan_ns, test);
    scan_ns.staticmethod("update_issues",
                         Sig().a("metric_name_value").a("ametric_function").a("min_max_threshold")
                             .a("issue_aggregate").at("feature", "str").a("issues"),
                         [owner](nb::handle name_value, nb::handle metric_function, nb::handle bounds,
                                 nb::handle aggregates, nb::handle feature, nb::handle issues) {
                             update_issues(owner, name_value, metric_function, bounds, aggregates, feature, issues);
                         });
}

// The whole class: name, execute, descriptions, parameters and steps.
inline void def_feature_scan(nb::module_ &m, const FeatureScan &scan, const IntervalDefaults &defaults) {
    bind_scan_names(m);
    ClassNs scan_ns(m, scan.scan_class, scan.class_doc);
    def_scan_name(scan_ns, scan.scan_name);
    def_feature_execute(scan_ns, m, scan);
    def_descriptions(scan_ns, scan.scan_type, scan.description);
    scan_ns.classmethod("get_scan_parameters", Sig().cls(),
                        [scan, defaults](nb::handle) { return feature_scan_parameters(scan, defaults); });
    def_feature_steps(scan_ns, m, scan, defaults);
    m.attr(scan.scan_class) = scan_ns.make(m.attr("AbstractSnapshotScan"));
}

}  // namespace zq::scans
