// The metric threshold test step that the metric scan pipelines close with:
// every value of the store's `metrics` map is tested against its interval;
// the step reports the store's segments (the global segment "all" first
// entered when missing), one issue per value outside its interval, one
// aggregate per metric and tested side, and a summary frame of the issues
// under `issues_summary`.
//
// Two modules define a step class of this behaviour; each binds
// DEFAULT_METRIC_THRESHOLDS (name -> interval) and METRICS_WITH_ISSUES_BELOW
// (the names whose problem side is below), SegmentBuilder, IssueBuilder and
// IssueAggregate at its top level, and these functions read them from there.
#pragma once

#include "core/issues/issues.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/threshold_steps_support.h"

namespace zq::metric_issue_step {

namespace ts = zq::threshold_steps;

inline const char *const NO_ISSUE = "no issue";

inline void init_step(nb::handle self, nb::handle threshold_interval, nb::handle threshold_lookup,
                      nb::handle metrics_list, nb::handle ignore_lower_threshold, nb::handle ignore_upper_threshold) {
    nb::setattr(self, "threshold_interval", threshold_interval);
    nb::setattr(self, "metrics_list", metrics_list);
    nb::setattr(self, "threshold_lookup", ts::kept_lookup(threshold_lookup));
    nb::setattr(self, "ignore_lower_threshold", ignore_lower_threshold);
    nb::setattr(self, "ignore_upper_threshold", ignore_upper_threshold);
}

// `default_intervals`, when given, takes the place of the module's
// DEFAULT_METRIC_THRESHOLDS (intervals measured on the data at hand).
inline ts::Settings settings_of(nb::handle module, nb::handle self, nb::handle default_intervals = nb::handle()) {
    nb::object defaults = default_intervals.is_valid() ? nb::borrow(default_intervals)
                                                       : nb::object(module.attr("DEFAULT_METRIC_THRESHOLDS"));
    return ts::settings_of(self, defaults, module.attr("METRICS_WITH_ISSUES_BELOW"));
}

struct MetricTest {
    nb::handle module, log, pipeline;
    nb::dict metrics_lookup{}, aggregates{};
    nb::list rows{};
};

// Makes the aggregates of a metric's tested sides and returns its bounds.
inline ts::Bounds open_metric(MetricTest &test, const ts::Tested &tested, nb::handle name,
                                           nb::handle value, nb::handle below, nb::handle above) {
    nb::list tested_names;
    if (!tested.ignore_lower) tested_names.append(below);
    if (!tested.ignore_upper) tested_names.append(above);
    test.log.attr("info")(nb::str("Threshold issues ") + nb::repr(tested_names));
    nb::object metric_function = getitem(test.metrics_lookup, name);
    for (nb::handle aggregate_name : tested_names)
        test.aggregates[aggregate_name] =
            kw_call(issues::issue_aggregate_class.get(), {},
                    {{"name", aggregate_name}, {"metric", metric_function}, {"threshold", tested.interval}});
    ts::Bounds bounds = ts::test_bounds(tested, value);
    test.log.attr("info")(nb::str("Min threshold = {}, Max threshold = {}").format(bounds.lower, bounds.upper));
    return bounds;
}

inline void report_issue(MetricTest &test, nb::handle name, nb::handle value, nb::handle issue_name) {
    nb::dict row;
    row["issue"] = issue_name;
    row["feature"] = nb::none();
    row["metric"] = name;
    nb::list segment;
    segment.append(nb::str("all"));
    row["segment"] = segment;
    test.rows.append(row);
    nb::object aggregate = getitem(test.aggregates, issue_name);
    zq::issues::IssueRecord builder;
    builder.name = nb::borrow(issue_name);
    builder.with_metric(getitem(test.metrics_lookup, name), value);
    builder.segment = nb::str("all");
    builder.threshold = nb::borrow(aggregate.attr("threshold"));
    nb::object issue = builder.make();
    pipelines::add_issue(test.pipeline, issue);
    zq::issues::add_issue_found(aggregate, issue);
}

inline void test_metric(MetricTest &test, const ts::Tested &tested, nb::handle name, nb::handle value) {
    nb::object below = nb::str(name) + nb::str("_below_threshold");
    nb::object above = nb::str(name) + nb::str("_above_threshold");
    ts::Bounds bounds = open_metric(test, tested, name, value, below, above);
    int side = ts::failed_side(bounds, value);
    if (side == 0) {
        ts::count_tested(test.aggregates, below);
        ts::count_tested(test.aggregates, above);
        return;
    }
    ts::count_tested(test.aggregates, side < 0 ? above : below);
    report_issue(test, name, value, side < 0 ? below : above);
}

inline nb::object summary_frame(nb::handle rows) {
    nb::object frame = imp("pandas.DataFrame");
    if (py_len(rows) > 0) return frame(rows);
    nb::list columns;
    for (const char *column : {"issue", "feature", "metric", "segment"}) columns.append(nb::str(column));
    return kw_call(frame, {}, {{"columns", columns}});
}

// `lookup_parameter`, when given, is the caller's name of the per-metric
// lookup, whose names must each be a metric of the step's list.
inline void execute(nb::handle module, nb::handle self, nb::handle log, nb::handle pipeline,
                    nb::handle default_intervals = nb::handle(), const char *lookup_parameter = nullptr) {
    MetricTest test{module, log, pipeline};
    test.metrics_lookup = ts::functions_by_name(self.attr("metrics_list"));
    // an interval for a name that no metric carries would be dropped unseen
    // and the metric meant tested at its default
    if (lookup_parameter)
        require_known_names(self.attr("threshold_lookup"), test.metrics_lookup.attr("keys")(), lookup_parameter, "metric");
    nb::object store = pipeline.attr("store");
    // every metric's interval is read before the store or the pipeline
    // changes, so an interval of the wrong shape leaves both as they were
    ts::Settings settings = settings_of(module, self, default_intervals);
    struct Measured {
        nb::object name, value;
        ts::Tested tested;
    };
    std::vector<Measured> measured;
    for (nb::handle entry : store.attr("metrics").attr("items")()) {
        auto [name, value] = unpack_to<2>(entry);
        ts::Tested tested = ts::tested_interval(settings, name);
        measured.push_back(Measured{name, value, tested});
    }
    ts::ensure_global_segment(store);
    ts::report_segments(pipeline, test.metrics_lookup.attr("keys")(), ts::OtherSegments::ByMask);
    for (const Measured &metric : measured) test_metric(test, metric.tested, metric.name, metric.value);
    for (nb::handle aggregate : test.aggregates.values()) pipelines::add_aggregate_issue(pipeline, aggregate);
    nb::setattr(store, "issues_summary", summary_frame(test.rows));
}

}  // namespace zq::metric_issue_step
