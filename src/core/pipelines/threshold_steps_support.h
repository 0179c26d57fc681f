// What the threshold test steps of the scan pipelines share: the global
// segment "all" in the store, the report of the store's segments, the choice
// of each metric's or measure's interval and tested sides, and the widening of
// a switched-off side.
//
// Intervals. A per-name entry of the caller's lookup wins for its name, with
// the ignore flags as given. Otherwise an interval the caller gave applies to
// every name, with the flags as given. A step built without an interval (None)
// gives each name it knows its own default interval, tested on the side where
// that metric or measure shows a problem whatever the flags say (a distance is
// a problem above its interval, an accuracy or a p-value below it); a name it
// does not know takes (0.5, 1.0) with the flags as given.
#pragma once

#include "core/issues/issues.h"
#include "core/pipelines/pipeline.h"
#include "host/caller_records.h"
#include "host/host.h"
#include "host/names.h"

#include <string>
#include <vector>

namespace zq::threshold_steps {

// None, or a number that is not equal to itself (NaN of any numeric kind).
inline bool not_a_number(nb::handle value) {
    return value.is_none() || truthy(checked(PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE)));
}

// Enters the maps of segment masks and business rules when the store chain has
// none, and the global segment "all" (an empty mask, the rule "all") when the
// maps lack it. True when "all" was entered now.
inline bool ensure_global_segment(nb::handle store) {
    if (!nb::hasattr(store, "segment_masks")) {
        nb::setattr(store, "segment_masks", nb::dict());
        nb::setattr(store, "segment_business_rules", nb::dict());
    }
    nb::object masks = store.attr("segment_masks");
    if (py_contains(masks, nb::str("all"))) return false;
    masks[nb::str("all")] = imp("numpy.array")(nb::list());
    store.attr("segment_business_rules")[nb::str("all")] = nb::str("all");
    return true;
}

// As ensure_global_segment, recording the base dataset's number of samples as
// the size of "all" when "all" is entered now.
inline void ensure_global_segment_of(nb::handle store, nb::handle base_dataset) {
    if (ensure_global_segment(store)) nb::setattr(store, "global_segment_size", base_dataset.attr("number_of_samples"));
}

// How the segments other than "all" report their size: by their mask (the
// metric and concept drift steps) or as 0 (the feature and target drift steps).
enum class OtherSegments { ByMask, Zero };

// Reports every segment of the store to the pipeline, tagged with `tags`. The
// segment "all" is reported as global, with the store's global segment size
// when it has one.
inline void report_segments(nb::handle pipeline, nb::handle tags, OtherSegments others) {
    nb::object store = pipeline.attr("store");
    nb::object masks = store.attr("segment_masks");
    nb::object rules = store.attr("segment_business_rules");
    zq::issues::SegmentRecord builder;
    for (nb::handle label : masks) {
        builder = zq::issues::SegmentRecord();
        builder.name = nb::borrow(label);
        builder.tags = nb::set(tags);
        builder.business_rule = nb::borrow(getitem(rules, label));
        builder.set_mask(getitem(masks, label));
        bool global = py_eq(label, nb::str("all"));
        if (global) {
            builder.is_global = true;
            if (nb::hasattr(store, "global_segment_size"))
                builder.number_of_samples = nb::borrow(store.attr("global_segment_size"));
        } else if (others == OtherSegments::Zero) {
            builder.is_global = false;
            builder.number_of_samples = nb::int_(0);
        }
        pipelines::add_segment(pipeline, builder.make());
    }
}

// The threshold settings of one step.
struct Settings {
    nb::object interval;           // the caller's interval for every name, or None
    nb::object lookup;             // per-name intervals (a map, possibly empty)
    bool ignore_lower = false, ignore_upper = false;
    nb::object default_intervals;  // the step's own interval per known name
    nb::object below_names;        // known names whose problem side is below
};

// The settings of a threshold step `self` (its interval, per-name lookup and
// ignore flags) with the step family's default intervals and below-side names.
inline Settings settings_of(nb::handle self, nb::handle default_intervals, nb::handle below_names) {
    Settings settings;
    settings.interval = self.attr("threshold_interval");
    settings.lookup = self.attr("threshold_lookup");
    settings.ignore_lower = truthy(self.attr("ignore_lower_threshold"));
    settings.ignore_upper = truthy(self.attr("ignore_upper_threshold"));
    settings.default_intervals = nb::borrow(default_intervals);
    settings.below_names = nb::borrow(below_names);
    return settings;
}

// The two ends of a threshold interval.
struct Bounds {
    nb::object lower, upper;
};

// The ends of the interval a caller gave for `name` (a metric or a measure):
// a pair (lower, upper), as a tuple, a list or an array; anything else is
// refused naming the name.
inline Bounds bounds_of(nb::handle interval, nb::handle name) {
    auto [lower, upper] =
        record_fields<2>(interval, "The threshold interval of " + zq::str(name), "a pair (lower, upper)");
    return {lower, upper};
}

// The interval of one name (as given, and its ends) and the sides that are
// tested.
struct Tested {
    nb::object interval;
    bool ignore_lower, ignore_upper;
    Bounds bounds;
};

inline Tested tested_interval(const Settings &settings, nb::handle name) {
    auto tested = [&](nb::object interval, bool ignore_lower, bool ignore_upper) {
        Bounds bounds = bounds_of(interval, name);
        return Tested{std::move(interval), ignore_lower, ignore_upper, std::move(bounds)};
    };
    if (!settings.lookup.is_none() && py_contains(settings.lookup, name))
        return tested(getitem(settings.lookup, name), settings.ignore_lower, settings.ignore_upper);
    if (!settings.interval.is_none()) return tested(settings.interval, settings.ignore_lower, settings.ignore_upper);
    if (!settings.default_intervals.is_none() && py_contains(settings.default_intervals, name)) {
        bool problem_below = py_contains(settings.below_names, name);
        return tested(getitem(settings.default_intervals, name), !problem_below, problem_below);
    }
    return tested(nb::make_tuple(0.5, 1.0), settings.ignore_lower, settings.ignore_upper);
}

// The bounds the test uses: a switched-off side is widened to take the value
// in (a value that is no number leaves the bounds as configured).
inline Bounds test_bounds(const Tested &tested, nb::handle value) {
    Bounds bounds = tested.bounds;
    if (!not_a_number(value)) {
        if (tested.ignore_lower && py_gt(bounds.lower, value)) bounds.lower = nb::borrow(value);
        if (tested.ignore_upper && py_gt(value, bounds.upper)) bounds.upper = nb::borrow(value);
    }
    return bounds;
}

// Which side a value fails on: 0 passes (both bounds inclusive; no number
// passes), -1 below, +1 above.
inline int failed_side(const Bounds &bounds, nb::handle value) {
    if (not_a_number(value)) return 0;
    if (py_gt(bounds.lower, value)) return -1;
    if (py_gt(value, bounds.upper)) return 1;
    return 0;
}

// The per-name lookup a step keeps: the given map, or a new empty one when
// none or an empty one is given.
inline nb::object kept_lookup(nb::handle lookup) { return truthy(lookup) ? nb::borrow(lookup) : nb::object(nb::dict()); }

// Counts a test on the aggregate stored under `key`, when there is one.
inline void count_tested(nb::handle aggregates, nb::handle key) {
    nb::object aggregate = aggregates.attr("get")(key);
    if (!aggregate.is_none()) zq::issues::add_issue_tested(aggregate);
}

// A new list of the iterable's items.
inline nb::list as_list(nb::handle iterable) { return nb::borrow<nb::list>(imp("builtins.list")(iterable)); }

// name -> function, from a list of functions (a later name replaces an earlier one).
inline nb::dict functions_by_name(nb::handle functions) {
    nb::dict lookup;
    for (nb::handle function : functions) lookup[function.attr("__name__")] = function;
    return lookup;
}

// Why a pipeline reads its metric registry from its module at each call.
inline constexpr const char *kRegistryRead =
    "the metric registry is a module attribute users extend or replace before a pipeline runs";

// The registry's members whose names the filter holds (all: the registry
// itself, without a filter), in registry order. A name of the filter that no
// member carries is refused naming the nearest one: a misspelt name would
// otherwise choose nothing and the scan report nothing.
inline nb::object selected_members(nb::handle registry, nb::handle metric_filter) {
    if (metric_filter.is_none()) return nb::borrow(registry);
    require_registered_names(metric_filter, registry, "metric_filter", "metric");
    nb::list selected;
    for (nb::handle member : registry)
        if (py_contains(metric_filter, member.attr("__name__"))) selected.append(member);
    return selected;
}

}  // namespace zq::threshold_steps
