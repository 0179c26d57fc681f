// The built-in drift measures of columns of two datasets from the datasets'
// aggregate primitives (see drift_aggregates_support.h).
#include "core/datasets/drift_aggregates_support.h"
#include "core/calculation_handlers.h"
#include "core/datasets/utils.h"
#include "core/measures/drift_measures.h"
#include "kernels/drift_measures.h"
#include "kernels/ks.h"
#include "kernels/ks_distribution.h"

#include <array>
#include <cmath>
#include <vector>

using namespace zq;

namespace {

// The keywords of one call of a measure's own function: the measure keywords,
// then the ones passed on.
nb::dict own_call_keywords(nb::dict kwargs, nb::dict passed_on) {
    nb::dict call = nb::borrow<nb::dict>(checked(PyDict_Copy(kwargs.ptr())));
    for (auto [name, value] : passed_on) call[name] = value;
    return call;
}

bool debug_enabled(nb::handle log) { return truthy(log.attr("isEnabledFor")(imp("logging.DEBUG"))); }

// A column's common edges, logged at the level asked for (debug: only where
// the log shows that level).
void log_breakpoints(nb::handle log, bool debug, const drift_aggregates::Calls &calls, nb::handle column,
                     nb::handle breakpoints) {
    if (!calls.breakpoints_at_info && !debug) return;
    log.attr(calls.breakpoints_at_info ? "info" : "debug")(
        nb::str("Calculated breakpoints for {} - {}").format(column, breakpoints));
}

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
        primitives::NumericRequest asked{columns[c], {}, with_ks, both.lowest, both.highest,
                                         pair[0].finite() + pair[1].finite()};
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
    nb::list values;
    for (double edge : edges) values.append(nb::float_(edge));
    return imp("numpy.array")(values, nb::arg("dtype") = "float64");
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

}  // namespace

namespace zq::drift_aggregates {

nb::dict measure_features(nb::handle base, nb::handle comparison, nb::handle features, nb::handle drift_functions,
                          nb::handle log, nb::dict kwargs, const primitives::Sample &sample, const Calls &calls) {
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
            log_breakpoints(log, debug, calls, feature, breakpoints);
        }
        for (nb::handle measure : drift_functions) {
            nb::object name = measure.attr("__name__");
            nb::object value = computed ? native_value(native, *computed, measure, record_type) : nb::object();
            if (!value.is_valid()) {
                nb::dict call = own_call_keywords(kwargs, calls.passed_on);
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

nb::dict measure_target(nb::handle base, nb::handle comparison, nb::handle drift_functions, nb::handle log, nb::dict kwargs,
                        const Calls &calls,
                          const primitives::Sample &sample) {
    bool is_categorical = truthy(base.attr("target_categorical"));
    nb::object target_name = base.attr("target_name");
    bool debug = debug_enabled(log);
    nb::object record_type = measures::drift_measure_record.get();
    // the built-in measures from the datasets' aggregates, as for a feature
    NativeMeasures native = native_measures(drift_functions, kwargs, primitives::backend_of(base).registered_type());
    FeatureSamples samples;
    samples.base_dataset = nb::borrow(base);
    samples.comparison_dataset = nb::borrow(comparison);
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
        log_breakpoints(log, debug, calls, target_name, breakpoints);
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
            nb::dict call = own_call_keywords(kwargs, calls.passed_on);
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

}  // namespace zq::drift_aggregates
