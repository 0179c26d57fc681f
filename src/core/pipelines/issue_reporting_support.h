// What the validation pipelines' steps share when they report: the global
// segment "all" kept in the pipeline's store, the (NaN, NaN) threshold of
// checks without a numeric bound, and the reporting of failures that past
// the pipeline's issue limit are only counted.
#pragma once
#include "core/issues/issues.h"
#include "core/pipelines/pipeline.h"
#include "host/host.h"
#include "host/records.h"

#include <algorithm>
#include <limits>

namespace zq::reporting {

inline nb::object nan_value() { return nb::float_(std::numeric_limits<double>::quiet_NaN()); }

// The threshold of a check that has no numeric bound.
inline nb::object no_threshold() { return nb::make_tuple(nan_value(), nan_value()); }

// A new aggregate of `name` with `threshold`, every other field at its default.
inline nb::object new_aggregate(nb::handle name, nb::handle threshold) {
    return kw_call(issues::issue_aggregate_class.get(), {}, {{"name", name}, {"threshold", threshold}});
}

// Makes sure the store holds the mask and business rule of the segment
// "all" (an empty array and the rule "all" when it has none) and returns
// the pair (mask, business rule).
inline std::pair<nb::object, nb::object> global_segment_entries(nb::handle store) {
    if (!nb::hasattr(store, "segment_masks")) {
        nb::setattr(store, "segment_masks", nb::dict());
        nb::setattr(store, "segment_business_rules", nb::dict());
    }
    nb::object masks = store.attr("segment_masks");
    nb::object rules = store.attr("segment_business_rules");
    nb::str all("all");
    if (!py_contains(masks, all)) {
        masks[all] = imp("numpy.array")(nb::list());
        rules[all] = all;
    }
    return {getitem(masks, all), getitem(rules, all)};
}

// Reports the global segment "all" on the pipeline. With a sample count the
// segment carries it (the stored mask does not replace it); without one the
// count is the sum of the stored mask.
inline void report_global_segment(nb::handle pipeline, nb::handle number_of_samples) {
    auto [mask, rule] = global_segment_entries(pipeline.attr("store"));
    zq::issues::SegmentRecord builder;
    builder.name = nb::str("all");
    builder.business_rule = nb::borrow(rule);
    builder.is_global = true;
    builder.set_mask(mask);
    if (number_of_samples.is_valid()) builder.number_of_samples = nb::borrow(number_of_samples);
    pipelines::add_segment(pipeline, builder.make());
}

// How many more issues the pipeline keeps before its limit is reached.
inline Py_ssize_t issue_room(nb::handle pipeline) {
    nb::object limit = pipeline.attr("issue_storage_limit");
    Py_ssize_t held = py_len(pipeline.attr("issues"));
    if (py_gt(limit, nb::int_(held))) {
        nb::object room = limit - nb::int_(held);
        return nb::cast<Py_ssize_t>(imp("builtins.int")(room));
    }
    return 0;
}

// Counts `count` failures on the aggregate without building an issue for
// each: what add_issue_found does per issue of these fields, done once for
// all of them. Used past the issue limit, where the pipeline keeps none.
inline void count_failures(nb::handle aggregate, nb::handle name, nb::handle feature, nb::handle segment,
                           nb::handle metric, nb::handle measure, Py_ssize_t count) {
    if (count <= 0 || !py_eq(aggregate.attr("name"), name)) return;
    aggregate.attr("metric") = metric;
    aggregate.attr("measure") = measure;
    aggregate.attr("total_issues_tested") = aggregate.attr("total_issues_tested") + nb::int_(count);
    aggregate.attr("issues_found") = aggregate.attr("issues_found") + nb::int_(count);
    if (!feature.is_none()) aggregate.attr("features").attr("add")(feature);
    if (!segment.is_none()) aggregate.attr("segments").attr("add")(segment);
}

inline void count_unstored_failures(nb::handle aggregate, nb::handle issue, Py_ssize_t count) {
    count_failures(aggregate, issue.attr("name"), issue.attr("feature"), issue.attr("segment"), issue.attr("metric"),
                   issue.attr("measure"), count);
}

// Reports `count` equal failures: each one counted on the aggregate and
// handed to the pipeline while it has room; past the limit the rest are
// only counted.
inline void report_failures(nb::handle pipeline, nb::handle aggregate, nb::handle issue, Py_ssize_t count) {
    Py_ssize_t stored = std::min(count, issue_room(pipeline));
    for (Py_ssize_t index = 0; index < stored; ++index) {
        zq::issues::add_issue_found(aggregate, issue);
        pipelines::add_issue(pipeline, issue);
    }
    count_unstored_failures(aggregate, issue, count - stored);
}

}  // namespace zq::reporting
