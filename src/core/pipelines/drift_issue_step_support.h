// The drift-measure threshold test steps that close the feature, target and
// concept drift pipelines: one aggregate per measure and tested side (all
// aggregates of one side share one name, told apart by their measure), the
// store's segments reported with "all" as the global segment, and one issue
// per value outside its interval.
//
// A value that is no number (NaN, or None from a measure without a value) is
// counted as tested on each aggregate of its measure, raises no issue and is
// logged as a warning.
//
// Each module binds DEFAULT_DRIFT_THRESHOLDS (measure name -> interval),
// DRIFT_BELOW_MEASURES (the measures whose drift side is below), IssueBuilder,
// SegmentBuilder and IssueAggregate at its top level.
#pragma once

#include "core/issues/issues.h"
#include "core/pipelines/pipeline.h"
#include "core/measures/measure_defaults_support.h"
#include "core/pipelines/threshold_steps_support.h"

namespace zq::drift_issue_step {

namespace ts = zq::threshold_steps;

// What tells the three steps apart.
struct Kind {
    const char *prefix;             // "feature_drift", "target_drift", "concept_drift"
    const char *measures_attribute; // "drift_measures" or "concept_drift_measures"
    const char *values_entry;       // the store entry of the values
    const char *first_line;         // the first log line
    bool per_feature;               // values by feature, then measure
    ts::OtherSegments others;       // how segments other than "all" report their size
};

inline void init_step(const Kind &kind, nb::handle self, nb::handle threshold_interval, nb::handle threshold_lookup,
                      nb::handle measures, nb::handle ignore_upper, nb::handle ignore_lower) {
    nb::setattr(self, "threshold_interval", threshold_interval);
    nb::setattr(self, kind.measures_attribute, measures);
    nb::setattr(self, "threshold_lookup", ts::kept_lookup(threshold_lookup));
    nb::setattr(self, "ignore_upper_threshold", ignore_upper);
    nb::setattr(self, "ignore_lower_threshold", ignore_lower);
}

struct DriftTest {
    const Kind *kind;
    nb::handle module, log, pipeline;
    ts::Settings settings;
    nb::dict measures_lookup{}, aggregates{};
};

inline nb::str aggregate_key(const Kind &kind, nb::handle measure_name, const char *side) {
    return nb::str("{}_({})_{}_threshold").format(kind.prefix, measure_name, side);
}

inline nb::str aggregate_name(const Kind &kind, const char *side) {
    return nb::str("{}_{}_threshold").format(kind.prefix, side);
}

inline void open_aggregates(DriftTest &test) {
    for (auto [name, measure] : test.measures_lookup) {
        ts::Tested tested = ts::tested_interval(test.settings, name);
        for (const char *side : {"below", "above"}) {
            if (side[0] == 'b' ? tested.ignore_lower : tested.ignore_upper) continue;
            test.aggregates[aggregate_key(*test.kind, name, side)] =
                kw_call(issues::issue_aggregate_class.get(), {},
                        {{"name", aggregate_name(*test.kind, side)},
                         {"threshold", tested.interval},
                         {"measure", measure}});
        }
    }
}

inline void test_value(DriftTest &test, nb::handle feature, nb::handle measure_name, nb::handle value) {
    const Kind &kind = *test.kind;
    ts::Tested tested = ts::tested_interval(test.settings, measure_name);
    if (kind.per_feature && std::string(kind.prefix) == "feature_drift") {
        test.log.attr("info")(nb::str("{} for {} = {}").format(measure_name, feature, value));
        test.log.attr("info")(nb::str("Threshold = {}").format(tested.interval));
    }
    nb::str below = aggregate_key(kind, measure_name, "below"), above = aggregate_key(kind, measure_name, "above");
    if (ts::not_a_number(value)) {
        test.log.attr("warning")(
            nb::str("Drift measure {} of {} has no numeric value ({!r}); it is counted as tested and raises no issue.")
                .format(measure_name, feature.is_valid() ? nb::object(nb::borrow(feature)) : nb::object(nb::str("the target")),
                        value));
    }
    int side = ts::failed_side(ts::test_bounds(tested, value), value);
    if (side == 0) {
        ts::count_tested(test.aggregates, below);
        ts::count_tested(test.aggregates, above);
        return;
    }
    ts::count_tested(test.aggregates, side < 0 ? above : below);
    nb::object aggregate = getitem(test.aggregates, side < 0 ? below : above);
    zq::issues::IssueRecord builder;
    builder.name = nb::borrow(aggregate.attr("name"));
    if (feature.is_valid()) builder.feature = nb::borrow(feature);
    builder.with_measure(getitem(test.measures_lookup, measure_name), value);
    builder.segment = nb::str("all");
    builder.threshold = nb::borrow(tested.interval);
    nb::object issue = builder.make();
    zq::issues::add_issue_found(aggregate, issue);
    pipelines::add_issue(test.pipeline, issue);
}

inline ts::Settings settings_of(nb::handle module, nb::handle self) {
    return ts::settings_of(self, module.attr("DEFAULT_DRIFT_THRESHOLDS"), module.attr("DRIFT_BELOW_MEASURES"));
}

inline void execute(const Kind &kind, nb::handle module, nb::handle self, nb::handle log, nb::handle pipeline) {
    DriftTest test{&kind, module, log, pipeline, settings_of(module, self)};
    log.attr("info")(kind.first_line);
    test.measures_lookup = ts::functions_by_name(self.attr(kind.measures_attribute));
    open_aggregates(test);
    // the flags as the drift pipelines that build this step name them
    measures::IgnoredBounds ignored("ignore_lower", "ignore_upper");
    for (auto [name, measure] : test.measures_lookup) {
        bool given = !test.settings.interval.is_none() ||
                     (!test.settings.lookup.is_none() && py_contains(test.settings.lookup, name));
        if (!given) continue;
        ts::Tested tested = ts::tested_interval(test.settings, name);
        ignored.add(name, tested.interval, tested.ignore_lower, tested.ignore_upper);
    }
    ignored.warn();
    ts::report_segments(pipeline, test.measures_lookup.attr("keys")(), kind.others);

    nb::object values = pipeline.attr("store").attr(kind.values_entry);
    for (nb::handle entry : values.attr("items")()) {
        auto [key, value] = unpack_to<2>(entry);
        if (!kind.per_feature) {
            test_value(test, nb::handle(), key, value);
            continue;
        }
        nb::handle feature = key;
        if (std::string(kind.prefix) == "concept_drift")
            log.attr("info")(nb::str("Testing concept drift for {}").format(feature));
        for (nb::handle measure_entry : value.attr("items")()) {
            auto [measure_name, measure_value] = unpack_to<2>(measure_entry);
            test_value(test, feature, measure_name, measure_value);
        }
    }
    for (nb::handle aggregate : test.aggregates.values()) pipelines::add_aggregate_issue(pipeline, aggregate);
}

// The default intervals of the registered drift and concept-drift measures
// (the measures' one table, as the drift scans read it): a distance or a
// divergence drifts above its interval, the Kolmogorov-Smirnov p-value below.
inline void def_default_intervals(nb::module_ &m) {
    m.attr("DEFAULT_DRIFT_THRESHOLDS") = measures::default_intervals();
    m.attr("DRIFT_BELOW_MEASURES") = measures::drift_below_measures();
}

// The names a drift test module binds at its top level: the issue builders,
// its measures registry (imported from `measures_module` as `registry` and
// bound again as REGISTERED_DRIFT_MEASURES), the pipeline and step bases, the
// store, and the default intervals.
inline void def_module_names(nb::module_ &m, const char *measures_module, const char *registry) {
    m.attr("logging") = imp("logging");
    from_import(m, "zorq_quorvel.core.issues", {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    from_import(m, measures_module, {registry});
    m.attr("REGISTERED_DRIFT_MEASURES") = m.attr(registry);
    from_import(m, "zorq_quorvel.core.pipelines.pipeline", {"Pipeline"});
    from_import(m, "zorq_quorvel.core.pipelines.step", {"Step"});
    from_import(m, "zorq_quorvel.core.store", {"Store"});
    def_default_intervals(m);
}

}  // namespace zq::drift_issue_step
