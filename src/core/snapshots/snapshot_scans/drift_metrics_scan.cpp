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
#include "core/snapshots/snapshot_scans/scan_operation_support.h"
#include "core/calculation_handlers.h"
#include "core/datasets/utils.h"
#include "core/measures/drift_measures.h"
#include "core/measures/measure_defaults_support.h"
#include "core/snapshots/snapshot_scans/drift_threshold_support.h"
#include "core/snapshots/snapshot_scans/quality_scan_support.h"
#include "kernels/drift_measures.h"
#include "kernels/ks.h"
#include "kernels/ks_distribution.h"
#include "kernels/parallel.h"

#include <cmath>

using namespace zq;

namespace {

const char *const SAMPLES_MISSING = "A drift scan requires a snapshot with a dataset and a matching comparison dataset.";
const char *const NO_MEASURES = "No appplicable drift measures available.";

nb::object drift_registry() {
    return replaceable(measures::drift_measures_module, "DRIFT_MEASURES", measures::kMeasureRegistry);
}

// ------------------------------------------------------------ shared functions

nb::object create_issue_aggregate_dict(nb::handle drift_measures, nb::handle threshold_lookup,
                                       nb::handle ignore_thresholds, nb::handle prefix) {
    return drift::create_issue_aggregate_dict(drift_measures, threshold_lookup, ignore_thresholds, prefix);
}

nb::object calculate_threshold_from_value(nb::handle value, nb::handle measure_name, nb::handle threshold_lookup,
                                          nb::handle ignore_thresholds) {
    return drift::calculate_threshold_from_value(value, measure_name, threshold_lookup, ignore_thresholds);
}

void require_datasets(nb::handle snapshot) {
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        raise_value_error(SAMPLES_MISSING);
}

nb::list selected_measures(nb::handle names) {
    nb::list selected = drift::select_measures(drift_registry(), names);
    if (selected.size() == 0) raise_value_error(NO_MEASURES);
    return selected;
}

// The small-sample warning, from the datasets' row counts.
void warn_small_samples(nb::handle log, nb::handle selected, nb::handle thresholds, nb::handle snapshot) {
    drift::warn_small_samples(log, selected, thresholds,
                              nb::cast<Py_ssize_t>(snapshot.attr("dataset").attr("number_of_samples")),
                              nb::cast<Py_ssize_t>(snapshot.attr("comparison_dataset").attr("number_of_samples")));
}

bool debug_enabled(nb::handle log) { return truthy(log.attr("isEnabledFor")(imp("logging.DEBUG"))); }

// ------------------------------------------------------------ native feature drift

namespace K = zq::kernels;

struct NativeMeasures {
    nb::object psi, jensen_shannon, kolmogorov_smirnov;  // the built-in functions, or invalid when not native
    bool any() const { return psi.is_valid() || jensen_shannon.is_valid() || kolmogorov_smirnov.is_valid(); }
};

// The built-in measures among the selected ones that the kernel may compute
// for samples of `sample_type`.
NativeMeasures native_measures(nb::handle drift_functions, nb::dict kwargs, nb::handle sample_type) {
    NativeMeasures native;
    if (kwargs.size() != 0) return native;
    bool own_histograms = sample_type.is_none() || calculation::registered_histogram_handler(sample_type).is_none();
    bool own_ks = sample_type.is_none() ||
                  calculation::get_calculation_handler(nb::str("ks_2samp"), sample_type).is_none();
    nb::object psi = measures::psi_measure.get(), jensen_shannon = measures::jensen_shannon_measure.get();
    nb::object kolmogorov_smirnov = measures::kolmogorov_smirnov_measure.get();
    for (nb::handle measure : drift_functions) {
        if (own_histograms && measure.is(psi)) native.psi = nb::borrow(measure);
        if (own_histograms && measure.is(jensen_shannon)) native.jensen_shannon = nb::borrow(measure);
        if (own_ks && measure.is(kolmogorov_smirnov)) native.kolmogorov_smirnov = nb::borrow(measure);
    }
    return native;
}

struct NativeFeature {
    bool categorical;  // category fractions instead of buckets
    K::FeatureDrift drift;
    bool has_p_value = false;  // the KS p-value, computed with the statistic
    double p_value = 0.0;
};

// Samples (fetched where a registry function answers) and native results of
// the features, by feature name.
struct FeatureSamples {
    nb::object base_dataset, comparison_dataset;
    primitives::Sample sample;  // the rows a user asked the scan to sample, if any
    nb::dict base, comparison;            // feature -> sample
    std::vector<NativeFeature> native;    // computed features
    nb::dict native_index;                // feature -> index into native
    nb::object base_sample(nb::handle feature) {
        if (!base.contains(feature)) base[feature] = base_dataset.attr("feature")(feature);
        return base[feature];
    }
    nb::object comparison_sample(nb::handle feature) {
        if (!comparison.contains(feature)) comparison[feature] = comparison_dataset.attr("feature")(feature);
        return comparison[feature];
    }
};

// The measures of a column both datasets hold as plain numbers without a
// missing or infinite value, from the datasets' aggregates over every row: the
// summaries give the common edges (Scott's rule) and the statistic's range;
// one count gives every column's buckets or categories and its statistic.
// Columns of another kind are left to the registry's functions.
void measure_by_aggregates(FeatureSamples &samples, const std::vector<primitives::ColumnRef> &columns,
                           const std::vector<bool> &categorical, const NativeMeasures &native,
                           std::vector<int64_t> &index) {
    const primitives::Sample &sample = samples.sample;
    index.assign(columns.size(), -1);
    if (!native.any() || columns.empty()) return;
    const bool with_ks = native.kolmogorov_smirnov.is_valid();
    const bool with_fractions = native.psi.is_valid() || native.jensen_shannon.is_valid();
    std::vector<primitives::PairSummary> summaries =
        primitives::summaries(samples.base_dataset, samples.comparison_dataset, columns, sample);
    primitives::Request request;
    request.sample = sample;
    std::vector<int64_t> numeric_at(columns.size(), -1), category_at(columns.size(), -1);
    std::vector<char> text(columns.size(), 0);
    for (size_t c = 0; c < columns.size(); ++c) {
        const primitives::PairSummary &pair = summaries[c];
        // a categorical text column that the back end counts by category: its
        // shares and its statistic (over the categories in text order) from
        // the category counts
        if (categorical[c] && pair[0].text && pair[1].text) {
            text[c] = 1;
            category_at[c] = (int64_t)request.categories.size();
            request.categories.push_back(columns[c]);
            index[c] = (int64_t)samples.native.size();
            samples.native.push_back(NativeFeature{true, {}});
            continue;
        }
        // missing values are left out, as the measures leave them out (the
        // shares are of the values present); an infinite value takes the
        // registry's road
        bool usable = pair[0].readable && pair[1].readable;
        for (const primitives::ColumnSummary &side : pair) usable = usable && side.finite() > 0 && side.infinite == 0;
        if (!usable) continue;
        NativeFeature feature{categorical[c], {}};
        const primitives::Pooled both = primitives::pooled(pair);
        primitives::NumericRequest asked{columns[c], {}, with_ks, both.lowest, both.highest};
        // the common edges: Scott's rule over every row of both datasets (their
        // numbers of samples), the deviation of the values present
        if (!categorical[c] &&
            !K::scott_edges(both.lowest, both.highest, both.sigma, (double)(pair[0].rows + pair[1].rows), asked.edges))
            continue;
        if (categorical[c] && with_fractions) {
            category_at[c] = (int64_t)request.categories.size();
            request.categories.push_back(columns[c]);
        }
        if (!categorical[c]) feature.drift.edges = asked.edges;
        if (!asked.edges.empty() || with_ks) {
            numeric_at[c] = (int64_t)request.numeric.size();
            request.numeric.push_back(std::move(asked));
        }
        index[c] = (int64_t)samples.native.size();
        samples.native.push_back(std::move(feature));
    }
    primitives::Counts counted = primitives::counts(samples.base_dataset, samples.comparison_dataset, request);
    for (size_t c = 0; c < columns.size(); ++c) {
        if (index[c] < 0) continue;
        NativeFeature &feature = samples.native[(size_t)index[c]];
        const primitives::PairSummary &pair = summaries[c];
        const double rows[2] = {(double)pair[0].finite(), (double)pair[1].finite()};
        if (numeric_at[c] >= 0) {
            const primitives::NumericCounts &numeric = counted.numeric[(size_t)numeric_at[c]];
            if (!feature.categorical) {
                // bucket fractions of each sample over its values present
                std::array<std::vector<double>, 2> shares;
                for (int side = 0; side < 2; ++side)
                    for (int64_t count : numeric.buckets[side]) shares[side].push_back((double)count / rows[side]);
                if (shares[0].empty() || shares[0].size() != shares[1].size()) {
                    index[c] = -1;
                    continue;
                }
                K::fraction_drift(shares[0], shares[1], feature.drift);
            }
            if (with_ks) {
                feature.drift.ks_statistic = numeric.ks_statistic;
                if (std::isnan(numeric.ks_statistic)) {
                    index[c] = -1;
                    continue;
                }
                // SciPy's "auto" p-value, natively; where its exact computation
                // fails the registry's function answers (and counts it for the
                // scan's log)
                K::KsMethod method = K::KsMethod::Exact;
                feature.p_value = K::ks_p_value(numeric.ks_statistic, pair[0].finite(), pair[1].finite(), &method);
                feature.has_p_value = method != K::KsMethod::ExactFailed;
            }
        }
        if (text[c]) {
            const primitives::CategoryCounts &found = counted.categories[(size_t)category_at[c]];
            double totals[2] = {0.0, 0.0};
            for (int side = 0; side < 2; ++side)
                for (int64_t count : found.counts[side]) totals[side] += (double)count;
            if (totals[0] == 0.0 || totals[1] == 0.0) {
                index[c] = -1;
                continue;
            }
            if (with_fractions) {
                std::array<std::vector<double>, 2> shares;
                for (int side = 0; side < 2; ++side)
                    for (int64_t count : found.counts[side]) shares[side].push_back((double)count / totals[side]);
                K::fraction_drift(shares[0], shares[1], feature.drift);
            }
            if (with_ks) {
                // the empirical distribution functions after each category, as
                // SciPy's statistic compares them
                K::KsExtremes extremes;
                int64_t running[2] = {0, 0};
                for (size_t k = 0; k < found.counts[0].size(); ++k) {
                    running[0] += found.counts[0][k];
                    running[1] += found.counts[1][k];
                    extremes.add((double)running[0] / totals[0] - (double)running[1] / totals[1]);
                }
                feature.drift.ks_statistic = extremes.statistic();
                K::KsMethod method = K::KsMethod::Exact;
                feature.p_value = K::ks_p_value(feature.drift.ks_statistic, (int64_t)totals[0], (int64_t)totals[1], &method);
                feature.has_p_value = method != K::KsMethod::ExactFailed;
            }
            feature.drift.usable = true;
            continue;
        }
        if (category_at[c] >= 0) {
            // category fractions, each a share of the values present
            const primitives::CategoryCounts &found = counted.categories[(size_t)category_at[c]];
            if (!found.counts[0].empty()) {
                std::array<std::vector<double>, 2> shares;
                for (int side = 0; side < 2; ++side) {
                    double total = 0.0;
                    for (int64_t count : found.counts[side]) total += (double)count;
                    for (int64_t count : found.counts[side]) shares[side].push_back(total ? (double)count / total : 0.0);
                }
                K::fraction_drift(shares[0], shares[1], feature.drift);
            }
        }
        feature.drift.usable = true;
    }
}

FeatureSamples measure_natively(nb::handle base, nb::handle comparison, nb::handle features, nb::handle categorical,
                                const NativeMeasures &native, const primitives::Sample &sample) {
    FeatureSamples samples;
    samples.sample = sample;
    samples.base_dataset = nb::borrow(base);
    samples.comparison_dataset = nb::borrow(comparison);
    std::vector<primitives::ColumnRef> columns;
    std::vector<bool> is_categorical;
    nb::list names;
    for (nb::handle feature : features) {
        columns.push_back({nb::borrow(feature), false});
        is_categorical.push_back(py_contains(categorical, feature));
        names.append(feature);
    }
    std::vector<int64_t> index;
    measure_by_aggregates(samples, columns, is_categorical, native, index);
    for (size_t c = 0; c < columns.size(); ++c)
        if (index[c] >= 0) samples.native_index[names[c]] = nb::int_(index[c]);
    return samples;
}

nb::object edges_array(const std::vector<double> &edges) {
    nb::object array = imp("numpy.empty")(edges.size(), nb::arg("dtype") = "float64");
    std::memcpy(const_cast<void *>(quality::array_buffer(array).column.view.data), edges.data(),
                edges.size() * sizeof(double));
    return array;
}

// The native value of one built-in measure for a computed feature, or an
// invalid object when the registry's function must answer.
nb::object native_value(const NativeMeasures &native, const NativeFeature &feature, nb::handle measure,
                        nb::handle record_type) {
    if (!feature.drift.usable) return nb::object();
    nb::object name = measure.attr("__name__");
    if (feature.drift.has_fractions && native.psi.is_valid() && measure.is(native.psi))
        return record_type(name, nb::float_(feature.drift.psi));
    if (feature.drift.has_fractions && native.jensen_shannon.is_valid() && measure.is(native.jensen_shannon))
        return record_type(name, nb::float_(feature.drift.jensen_shannon));
    if (native.kolmogorov_smirnov.is_valid() && measure.is(native.kolmogorov_smirnov) && feature.has_p_value)
        return record_type(name, nb::float_(feature.p_value));
    return nb::object();
}

// ------------------------------------------------------------ feature drift

nb::object measure_features(nb::handle snapshot, nb::handle features, nb::handle drift_functions, nb::handle log,
                            nb::dict kwargs, const primitives::Sample &sample) {
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    nb::object categorical = base.attr("categorical_features");
    nb::object breakpoints_of = datasets::histogram_bin_breakpoints_function.get();
    nb::object record_type = measures::drift_measure_record.get();
    bool debug = debug_enabled(log);
    NativeMeasures native = native_measures(drift_functions, kwargs, primitives::backend_of(base).registered_type());
    FeatureSamples samples = measure_natively(base, comparison, features, categorical, native, sample);
    nb::dict calculated;
    for (nb::handle feature : features) {
        nb::dict values;
        calculated[feature] = values;
        bool is_categorical = py_contains(categorical, feature);
        const NativeFeature *computed = nullptr;
        if (samples.native_index.contains(feature))
            computed = &samples.native[nb::cast<size_t>(samples.native_index[feature])];
        nb::object breakpoints = nb::none();
        if (!is_categorical) {
            if (computed && computed->drift.usable && !computed->categorical)
                breakpoints = edges_array(computed->drift.edges);
            else
                breakpoints = kw_call(breakpoints_of, {},
                                      {{"base_dataset", base}, {"comparison_dataset", comparison}, {"feature_name", feature}});
            if (debug) log.attr("debug")(nb::str("Calculated breakpoints for {} - {}").format(feature, breakpoints));
        }
        for (nb::handle measure : drift_functions) {
            nb::object name = measure.attr("__name__");
            nb::object value = computed ? native_value(native, *computed, measure, record_type) : nb::object();
            if (!value.is_valid()) {
                nb::dict call = nb::borrow<nb::dict>(checked(PyDict_Copy(kwargs.ptr())));
                call["is_categorical"] = nb::bool_(is_categorical);
                call["breakpoints"] = breakpoints;
                value = call_kw(measure, nb::make_tuple(samples.base_sample(feature), samples.comparison_sample(feature)),
                                call);
            }
            values[name] = value;
            if (debug)
                log.attr("debug")(nb::str("Calculated drift measure '{}' for {} - {}").format(name, feature, values));
        }
    }
    return calculated;
}

nb::object calculate_drift_measures(nb::handle snapshot, nb::handle features, nb::handle drift_functions,
                                    nb::handle log, nb::dict kwargs) {
    return measure_features(snapshot, features, drift_functions, log, kwargs, primitives::Sample());
}

nb::object test_feature_metrics(nb::handle drift_measures, nb::handle calculated_measures, nb::handle threshold_lookup,
                                nb::handle ignore_thresholds) {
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
    if (chosen.is_none() && truthy(nb::getattr(snapshot, "significant_features", nb::none())))
        chosen = snapshot.attr("significant_features");
    bool every_feature = chosen.is_none();
    if (every_feature) {
        nb::list common;
        nb::object comparison_names = comparison.attr("feature_names");
        for (nb::handle name : base.attr("feature_names")) {
            if (py_contains(comparison_names, name))
                common.append(name);
            else
                gaps.push_back({nb::borrow(name), "it is missing from the comparison dataset"});
        }
        chosen = imp("builtins.sorted")(common);
    }
    nb::list listed = drift::as_list(chosen);
    if (listed.size() == 0)
        raise_value_error("Cannot run feature drift as the datasets  have no features in common present in  specified "
                          "feature list.");
    for (nb::handle feature : listed)
        if (!py_contains(base.attr("feature_names"), feature) || !py_contains(comparison.attr("feature_names"), feature))
            raise_value_error("\"" + zq::str(feature) + "\" not present in both snapshot datasets.");
    nb::list comparable;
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
    nb::list selected = selected_measures(drift_measures);
    drift::require_known_thresholds(drift_registry(), thresholds);
    drift::require_measure_keywords(selected, kwargs, "scan_drift_metrics");
    std::vector<drift::NotCompared> gaps;
    nb::list tested = feature_list(snapshot, features, gaps);
    drift::ComparisonGaps reported = drift::report_gaps(log, "scan_drift_metrics", nb::str("feature_drift"), gaps);
    if (py_len(tested) > 0) warn_small_samples(log, selected, thresholds, snapshot);
    log.attr("info")("Calculating drift metrics for dataset.");
    measures::ExactKsFallbacks fallbacks;
    nb::object calculated = measure_features(snapshot, tested, selected, log, kwargs, sample);
    fallbacks.log_count(log, "column");
    log.attr("info")(nb::str("Computed drift metrics for the dataset ") + nb::str(calculated));
    nb::object result =
        test_feature_metrics(selected, calculated, thresholds, nb::make_tuple(ignore_lower, ignore_upper));
    log.attr("info")("Completed scan execution.");
    return drift::cut_issues(drift::with_gaps(result, reported), issue_storage_limit,
                             snapshot.attr("dataset"));
}

// The intervals that execute applies when the caller gives none.
nb::dict default_thresholds(nb::handle registry) {
    nb::dict thresholds;
    for (nb::handle measure : registry) {
        nb::object name = measure.attr("__name__");
        thresholds[name] = drift::measure_interval(name, nb::none(), nb::make_tuple(true, false)).interval;
    }
    return thresholds;
}

nb::dict drift_scan_parameters() {
    namespace p = snapshot_scans::drift_parameters;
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
    nb::object base = snapshot.attr("dataset"), comparison = snapshot.attr("comparison_dataset");
    bool is_categorical = truthy(base.attr("target_categorical"));
    nb::object target_name = base.attr("target_name");
    bool debug = debug_enabled(log);
    nb::object record_type = measures::drift_measure_record.get();
    // the built-in measures from the datasets' aggregates, as for a feature
    NativeMeasures native = native_measures(drift_functions, kwargs, primitives::backend_of(base).registered_type());
    FeatureSamples samples;
    samples.base_dataset = base;
    samples.comparison_dataset = comparison;
    samples.sample = sample;
    std::vector<int64_t> index;
    measure_by_aggregates(samples, {{target_name, true}}, {is_categorical}, native, index);
    const NativeFeature *computed = index[0] >= 0 ? &samples.native[(size_t)index[0]] : nullptr;
    nb::object base_sample, comparison_sample;
    nb::object breakpoints = nb::none();
    if (!is_categorical) {
        if (computed)
            breakpoints = edges_array(computed->drift.edges);
        else
            breakpoints = kw_call(datasets::histogram_bin_breakpoints_function.get(), {},
                                  {{"base_dataset", base}, {"comparison_dataset", comparison}, {"feature_name", target_name}});
        if (debug) log.attr("debug")(nb::str("Calculated breakpoints for {} - {}").format(target_name, breakpoints));
    }
    nb::dict calculated;
    for (nb::handle measure : drift_functions) {
        nb::object name = measure.attr("__name__");
        nb::object value = computed ? native_value(native, *computed, measure, record_type) : nb::object();
        if (!value.is_valid()) {
            if (!base_sample.is_valid()) {
                base_sample = base.attr("target");
                comparison_sample = comparison.attr("target");
            }
            nb::dict call = nb::borrow<nb::dict>(checked(PyDict_Copy(kwargs.ptr())));
            call["is_categorical"] = nb::bool_(is_categorical);
            call["breakpoints"] = breakpoints;
            value = call_kw(measure, nb::make_tuple(base_sample, comparison_sample), call);
        }
        calculated[name] = value;
        if (debug)
            log.attr("debug")(nb::str("Calculated drift measure '{}' for {} - {}").format(name, target_name, value));
    }
    return calculated;
}

nb::object calculate_target_drift_measures(nb::handle snapshot, nb::handle drift_functions, nb::handle log,
                                           nb::dict kwargs) {
    return measure_target(snapshot, drift_functions, log, kwargs, primitives::Sample());
}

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
    warn_small_samples(log, selected, thresholds, snapshot);
    // a target the comparison dataset holds as values of another kind is
    // reported, not measured
    std::vector<drift::NotCompared> gaps;
    drift::add_target_gap(snapshot, gaps);
    drift::ComparisonGaps reported =
        drift::report_gaps(log, "scan_target_drift_metrics", nb::str("target_drift"), gaps);
    log.attr("info")("Calculating drift metrics for dataset.");
    measures::ExactKsFallbacks fallbacks;
    nb::object calculated = gaps.empty() ? measure_target(snapshot, selected, log, kwargs, sample)
                                         : nb::object(nb::dict());
    fallbacks.log_count(log, "column");
    log.attr("info")(nb::str("Computed target drift metrics for the snapshot ") + nb::str(calculated));
    nb::object result = test_target_metrics(snapshot.attr("dataset").attr("target_name"), selected, calculated,
                                            thresholds, nb::make_tuple(ignore_lower, ignore_upper));
    log.attr("info")("Completed scan execution.");
    return drift::cut_issues(drift::with_gaps(result, reported), issue_storage_limit,
                             snapshot.attr("dataset"));
}

// ------------------------------------------------------------ binding

Sig drift_execute_sig(nb::handle m, bool with_features) {
    namespace p = snapshot_scans::drift_parameters;
    Sig sig = Sig().cls().kw("snapshot");
    if (with_features)
        snapshot_scans::execute_parameters(sig, p::feature_drift, m);
    else
        snapshot_scans::execute_parameters(sig, p::target_drift, m);
    return sig.stars("kwargs").returns("ScanResult");
}

void def_shared_functions(nb::module_ &m) {
    // the defaults of the measures' one table (core/measures/measure_defaults_support.h)
    snapshot_scans::default_drift_thresholds.define(m, measures::default_intervals());
    snapshot_scans::default_interval_minimum_rows.define(m, measures::default_interval_minimum_rows());
    snapshot_scans::drift_below_measures.define(m, measures::drift_below_measures());
    m.attr("create_issue_aggregate_dict") =
        fn(m, "create_issue_aggregate_dict",
           Sig().a("drift_measures").a("threshold_lookup", nb::none()).a("ignore_thresholds", nb::make_tuple(false, false))
               .a("prefix", nb::str("feature_drift")),
           &create_issue_aggregate_dict);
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
    drift::install_configured(scan, "scan_drift_metrics", execute, snapshot_scans::FurtherKeywords::PassedOn);
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return drift_scan_parameters(); });
    scan.staticmethod("test_metrics",
                      Sig().a("drift_measures").a("calculated_measures").a("threshold_lookup", nb::none())
                          .a("ignore_thresholds", nb::make_tuple(false, false)).returns("ScanResult"),
                      &test_feature_metrics);
    snapshot_scans::drift_metric_scan.define(m, scan.make(m.attr("AbstractSnapshotScan")));
}

void def_target_drift_scan(nb::module_ &m) {
    ClassNs scan(m, "TargetDriftMetricScan", "Class for target drift metrics snapshot scans.");
    drift::def_scan_identity(scan, "scan_target_drift_metrics", "DRIFT_METRICS",
                             "Scan for target drift issues. This scans for issues in drift of a target feature "
                             "between the base dataset and a comparison dataset.");
    nb::object execute = scan.function(
        "execute", drift_execute_sig(m, false),
        &execute_target_drift);
    drift::install_configured(scan, "scan_target_drift_metrics", execute, snapshot_scans::FurtherKeywords::PassedOn);
    scan.classmethod("get_scan_parameters", Sig().cls(), [](nb::handle) { return drift_scan_parameters(); });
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
    drift::bind_scan_names(m);
    from_import(m, "zorq_quorvel.core.measures.drift_measures", {"DRIFT_MEASURES"});
    def_shared_functions(m);
    def_feature_drift_scan(m);
    def_target_drift_scan(m);
}
