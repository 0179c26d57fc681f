// What the root-cause pipelines and their segment steps share: the bounds a
// step searches, the run-wide segment labels, one issue aggregate per metric
// or measure and bound, the construction checks, and the pipeline's own
// construction (minimum segment size, store, base initialiser).
#pragma once

#include "core/datasets/compared_features_support.h"
#include "core/issues/issues.h"
#include "core/measures/drift_measures.h"
#include "core/pipelines/pipeline.h"
#include "core/pipelines/pipeline_steps/utils.h"
#include "core/pipelines/threshold_steps_support.h"
#include "core/store.h"
#include "host/caller_records.h"
#include "host/context_manager.h"
#include "host/host.h"

#include <string>
#include <utility>
#include <vector>

namespace zq::rca {

// ------------------------------------------------------------ bounds

// The (lower, upper) interval of a metric or measure: as the caller gave it
// (issues and aggregates carry it so) and its ends.
struct Interval {
    nb::object given;
    threshold_steps::Bounds ends;
};

// One searched bound: below the lower threshold (the tree minimises) or above
// the upper one (the tree maximises).
struct Bound {
    bool above;
    const char *suffix() const { return above ? "above_threshold" : "below_threshold"; }
    const char *side() const { return above ? "above" : "below"; }
    // the end of the interval this bound searches beyond
    const nb::object &threshold_of(const Interval &interval) const {
        return above ? interval.ends.upper : interval.ends.lower;
    }
};

// The bounds a pass list visits, the lower bound first.
inline std::vector<Bound> searched_bounds(nb::handle ignore_lower, nb::handle ignore_upper) {
    std::vector<Bound> bounds;
    if (!truthy(ignore_lower)) bounds.push_back(Bound{false});
    if (!truthy(ignore_upper)) bounds.push_back(Bound{true});
    return bounds;
}

// The interval of a metric or measure: its entry in the lookup, else the
// step's own interval; one that is no pair is refused naming the name.
inline Interval interval_of(nb::handle threshold_lookup, nb::handle name, nb::handle default_interval) {
    nb::object given = !threshold_lookup.is_none() && py_contains(threshold_lookup, name)
                           ? getitem(threshold_lookup, name)
                           : nb::borrow(default_interval);
    threshold_steps::Bounds ends = threshold_steps::bounds_of(given, name);
    return {given, ends};
}

// The bounds searched for one measure: its own (ignore lower, ignore upper)
// pair from `ignore_lookup` when that names it, else the step's flags.
inline std::vector<Bound> bounds_of(nb::handle ignore_lookup, nb::handle name, nb::handle ignore_lower,
                                    nb::handle ignore_upper) {
    if (ignore_lookup.is_none() || !py_contains(ignore_lookup, name)) return searched_bounds(ignore_lower, ignore_upper);
    auto [ignore_lower_of_name, ignore_upper_of_name] =
        record_fields<2>(getitem(ignore_lookup, name), "The ignored sides of " + zq::str(name) + " in ignore_lookup",
                         "a pair (ignore lower, ignore upper)");
    if (truthy(ignore_lower_of_name) && truthy(ignore_upper_of_name))
        raise_value_error("Both thresholds cannot be ignored for " + zq::str(name) + ".");
    return searched_bounds(ignore_lower_of_name, ignore_upper_of_name);
}

// ------------------------------------------------------------ labels

// The run-wide label of every business rule: a rule keeps the label it got
// the first time any tree of the run found it.
struct Labels {
    nb::dict label_of_rule;
    long long next = 0;

    // (label -> summary, label -> business rule) for one tree's segments.
    std::pair<nb::dict, nb::dict> of(nb::handle all_segments) {
        nb::dict masks, rules;
        for (nb::handle rule : nb::list(all_segments)) {
            nb::object label;
            if (label_of_rule.contains(rule)) {
                label = label_of_rule[rule];
            } else {
                label = nb::int_(next++);
                label_of_rule[rule] = label;
            }
            masks[label] = getitem(all_segments, rule);
            rules[label] = rule;
        }
        return {masks, rules};
    }
};

// ------------------------------------------------------------ aggregates

// One aggregate per metric or measure and bound within a run, named after
// that bound's issue name and added to the pipeline when first made.
struct Aggregates {
    nb::dict by_key;

    nb::object for_pass(nb::handle pipeline, nb::handle scored_name, const Bound &bound, nb::handle issue_name,
                        const char *role, nb::handle scored, nb::handle interval) {
        nb::object key = nb::make_tuple(scored_name, nb::bool_(bound.above));
        if (by_key.contains(key)) return by_key[key];
        nb::object aggregate = kw_call(issues::issue_aggregate_class.get(), {}, {{"name", issue_name}, {role, scored}});
        nb::setattr(aggregate, "threshold", interval);
        by_key[key] = aggregate;
        pipelines::add_aggregate_issue(pipeline, aggregate);
        return aggregate;
    }
};

// ------------------------------------------------------------ checks

inline std::string class_name_of(nb::handle self) { return nb::cast<std::string>(self.type().attr("__name__")); }

inline void require_two_datasets(nb::handle self, nb::handle base_dataset, nb::handle comparison_dataset) {
    if (base_dataset.is_none() || comparison_dataset.is_none())
        raise_value_error("A " + class_name_of(self) +
                          " object needs base and comparison dataset object to read data from.");
}

inline void require_a_bound(nb::handle ignore_upper, nb::handle ignore_lower) {
    if (truthy(ignore_upper) && truthy(ignore_lower)) raise_value_error("Both thresholds cannot be ignored.");
}

// ------------------------------------------------------------ steps

// What a drift or concept-drift segment step keeps of its arguments, once
// both datasets and at least one bound are there.
inline void init_drift_search_step(nb::handle self, nb::handle base_dataset, nb::handle comparison_dataset,
                                   nb::handle min_segment_size, nb::handle max_tree_depth, nb::handle threshold_lower,
                                   nb::handle threshold_upper, nb::handle threshold_lookup, nb::handle ignore_upper,
                                   nb::handle ignore_lower, nb::handle encoders, nb::handle drift_measures_list,
                                   nb::handle find_most_granular, nb::handle ignore_lookup, nb::dict kwargs) {
    require_two_datasets(self, base_dataset, comparison_dataset);
    require_a_bound(ignore_upper, ignore_lower);
    nb::setattr(self, "base_dataset", base_dataset);
    nb::setattr(self, "comparison_dataset", comparison_dataset);
    nb::setattr(self, "group_threshold", min_segment_size);
    nb::setattr(self, "max_tree_depth", max_tree_depth);
    nb::setattr(self, "threshold_interval", nb::make_tuple(threshold_lower, threshold_upper));
    nb::setattr(self, "threshold_lookup", threshold_lookup);
    nb::setattr(self, "ignore_upper", ignore_upper);
    nb::setattr(self, "ignore_lower", ignore_lower);
    nb::setattr(self, "encoders", encoders);
    nb::setattr(self, "measures_list", drift_measures_list);
    nb::setattr(self, "find_most_granular", find_most_granular);
    nb::setattr(self, "ignore_lookup", ignore_lookup);
    nb::setattr(self, "kwargs", kwargs);
}

// A step that searches every feature (or those given): the drift step's
// construction, then the features.
inline void init_feature_search_step(nb::handle self, nb::handle base_dataset, nb::handle comparison_dataset,
                                     nb::handle min_segment_size, nb::handle max_tree_depth,
                                     nb::handle threshold_lower, nb::handle threshold_upper,
                                     nb::handle threshold_lookup, nb::handle ignore_upper, nb::handle ignore_lower,
                                     nb::handle encoders, nb::handle drift_measures_list, nb::handle features,
                                     nb::handle find_most_granular, nb::handle ignore_lookup, nb::dict kwargs) {
    init_drift_search_step(self, base_dataset, comparison_dataset, min_segment_size, max_tree_depth, threshold_lower,
                           threshold_upper, threshold_lookup, ignore_upper, ignore_lower, encoders, drift_measures_list,
                           find_most_granular, ignore_lookup, kwargs);
    nb::setattr(self, "features", features.is_none() ? nb::object(base_dataset.attr("feature_names")) : nb::borrow(features));
}

// ------------------------------------------------------------ trees

inline constexpr const char *kReplacedTreeClass =
    "a root-cause step grows the tree class its module binds under this name, which tests replace with recording "
    "trees and a version without a back end's tree sets to None";

// Whether the step's module binds the package's own tree class `own` under
// `name` (a search that knows the package's trees' rules may stand in for them).
inline bool binds_own_tree_class(const PackageModule &module, const char *name, nb::handle own) {
    try {
        return replaceable(module, name, kReplacedTreeClass).is(own);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
        return false;
    }
}

// A tree class the step's module binds, read at the call: a missing one (a
// back end this version cannot search) is refused.
inline nb::object bound_tree_class(const PackageModule &module, const char *name) {
    nb::object found = nb::none();
    try {
        found = replaceable(module, name, kReplacedTreeClass);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_AttributeError)) throw;
    }
    if (found.is_none())
        raise(nb::handle(PyExc_NotImplementedError),
              std::string("The segment tree ") + name + " is not available in this version of the library.");
    return found;
}

// Grows the tree; (critical segments, all segments).
inline std::pair<nb::object, nb::object> grown(nb::handle tree) {
    tree.attr("build_decision_tree")();
    nb::object critical = tree.attr("get_segments")();
    nb::object all_segments = kw_call(tree.attr("get_all_segments"), {}, {{"include_segments_below_min", nb::bool_(true)}});
    return {critical, all_segments};
}

// Logs the threshold a pass searches beyond.
inline void log_search(nb::handle log, const Bound &bound, const Interval &interval) {
    log.attr("info")(nb::str("Searching for segments ") + nb::str(bound.side()) + nb::str(" the threshold ") +
                     nb::str(bound.threshold_of(interval)));
}

// Runs `search(measure, interval, bound)` for every measure of a drift step
// and every bound searched for it, after logging the measure's name. Every
// measure's interval and sides are read first, so one of the wrong shape is
// refused before any tree is grown or any result reported.
template <class Search>
void for_each_measure_bound(nb::handle self, nb::handle log, Search search) {
    struct Searched {
        nb::object measure, name;
        Interval interval;
        std::vector<Bound> bounds;
    };
    std::vector<Searched> measures;
    for (nb::handle measure : self.attr("measures_list")) {
        nb::object name = measure.attr("__name__");
        Interval interval = interval_of(self.attr("threshold_lookup"), name, self.attr("threshold_interval"));
        std::vector<Bound> bounds =
            bounds_of(self.attr("ignore_lookup"), name, self.attr("ignore_lower"), self.attr("ignore_upper"));
        measures.push_back(Searched{nb::borrow(measure), name, interval, bounds});
    }
    for (const Searched &searched : measures) {
        log.attr("info")(nb::str("Measure = ") + nb::str(searched.name));
        for (const Bound &bound : searched.bounds) search(searched.measure, searched.interval, bound);
    }
}

// Which of the scored metric or measure a report names.
enum class Scored { metric, measure };

// Labels a grown tree's segments within the run and reports them on the
// pipeline (update_segments); `feature` is None when invalid.
inline void report_segments(nb::handle pipeline, Labels &labels, nb::handle critical, nb::handle all_segments,
                            nb::handle issue_name, nb::handle feature, nb::handle interval, Scored role,
                            nb::handle scored, nb::handle aggregate) {
    auto [masks, rules] = labels.of(all_segments);
    nb::object none = nb::none();
    segment_reports::update_segments(masks, rules, all_segments, critical, pipeline, issue_name, interval,
                                     feature.is_valid() ? feature : none, role == Scored::metric ? scored : none,
                                     role == Scored::measure ? scored : none, aggregate);
}

// `named` with the caller's further keywords; one already named is refused as
// the interpreter refuses a keyword given twice.
inline nb::dict with_extras(nb::dict named, nb::handle extras, const char *callee) {
    nb::dict merged = nb::borrow<nb::dict>(named.attr("copy")());
    for (auto [key, value] : nb::borrow<nb::dict>(extras)) {
        if (merged.contains(key))
            raise_type_error(std::string(callee) + "() got multiple values for keyword argument '" + zq::str(key) + "'");
        merged[key] = value;
    }
    return merged;
}

// pandas.DataFrame(data=..., columns=...)
inline nb::object frame_of(nb::handle data, nb::handle columns) {
    return kw_call(imp("pandas.DataFrame"), {}, {{"data", data}, {"columns", columns}});
}

// ------------------------------------------------------------ what the two datasets let a search compare

// The base dataset's features that the comparison dataset holds with values
// of the same kind, and whether it holds the target so (asked only where
// `with_target`). What is left out is named, with the reason, in one warning
// of `operation`: a search splitting on or scoring such a column would end in
// a pandas error deep in the tree.
struct Comparable {
    nb::list features;
    nb::set left_out;  // the names of the features left out
    bool target = true;
};

inline Comparable comparable_columns(nb::handle base, nb::handle comparison, nb::handle log, const char *operation,
                                     bool with_target) {
    Comparable found;
    std::vector<datasets::NotCompared> gaps;
    if (with_target) datasets::add_target_gap(base, comparison, gaps);
    found.target = gaps.empty();
    for (datasets::NotCompared &gap : datasets::split_comparable(base, comparison, base.attr("feature_names"), found.features)) {
        found.left_out.add(gap.name);
        gaps.push_back(gap);
    }
    datasets::warn_not_compared(log, operation, gaps);
    return found;
}

// The names of `names` that `left_out` does not hold, in their order; the
// names as they are when nothing was left out.
inline nb::object names_without(nb::handle names, nb::handle left_out) {
    if (py_len(left_out) == 0) return nb::borrow(names);
    nb::list listed;
    for (nb::handle name : names)
        if (!py_contains(left_out, name)) listed.append(name);
    return listed;
}

// A dataset's features as a frame, without the columns `left_out` names
// (the frame as it is when nothing was left out).
inline nb::object features_frame_of(nb::handle dataset, nb::handle left_out) {
    nb::object frame = frame_of(dataset.attr("features"), dataset.attr("feature_names"));
    if (py_len(left_out) == 0) return frame;
    // a feature the comparison dataset lacks is not among its columns
    return kw_call(frame.attr("drop"), {}, {{"columns", imp("builtins.list")(left_out)}, {"errors", nb::str("ignore")}});
}

// ------------------------------------------------------------ pipelines

// The share of a dataset's rows below which a segment is too small to be
// judged, when the caller gives no minimum segment size: the root-cause
// pipelines and the snapshot's root-cause and leakage scans read it here.
inline constexpr double default_segment_share = 0.02;

// ceil(default_segment_share x count), as NumPy rounds it up: a float.
inline nb::object two_percent_of(nb::handle count) {
    return imp("numpy.ceil")(nb::float_(default_segment_share) * nb::borrow(count));
}

// The store given, else a new one below the parent pipeline's store, else a
// new one.
inline nb::object chosen_store(nb::handle store, nb::handle parent_pipeline) {
    if (!store.is_none()) return nb::borrow(store);
    nb::object store_class = pipeline_store::store_class.get();
    if (!parent_pipeline.is_none())
        return kw_call(store_class, {}, {{"parent_store", parent_pipeline.attr("store")}});
    return store_class();
}

// Pipeline.__init__(self, steps=[step], store=store, parent_pipeline=parent,
// **extras).
inline void init_pipeline_base(nb::handle self, nb::handle step, nb::handle store, nb::handle parent_pipeline,
                               nb::handle extras) {
    nb::list steps;
    steps.append(step);
    nb::dict named;
    named["steps"] = steps;
    named["store"] = store;
    named["parent_pipeline"] = parent_pipeline;
    call_kw(pipelines::pipeline_init.get(), nb::make_tuple(self), with_extras(named, extras, "__init__"));
}

// The arguments of a drift segment step (as its pipeline passes them),
// `features` among them when the step takes it.
struct DriftStepArguments {
    nb::handle base_dataset, comparison_dataset, threshold_lower, threshold_upper, ignore_lower, ignore_upper,
        threshold_lookup, min_segment_size, drift_measures, features, encoders, find_most_granular;
    bool with_features = true;
};

// A drift or concept-drift pipeline: its minimum segment size (2% of the base
// samples unless given), its one segment step of class `step_class`, and the
// base initialiser with the chosen store.
inline void init_drift_search_pipeline(nb::handle self, const ModuleObject &step_class,
                                       nb::handle parent_pipeline, nb::handle store,
                                       const DriftStepArguments &arguments, nb::dict extras) {
    nb::object segment_size = arguments.min_segment_size.is_none()
                                  ? two_percent_of(arguments.base_dataset.attr("number_of_samples"))
                                  : nb::borrow(arguments.min_segment_size);
    nb::setattr(self, "min_segment_size", segment_size);
    nb::dict named;
    named["base_dataset"] = arguments.base_dataset;
    named["comparison_dataset"] = arguments.comparison_dataset;
    named["min_segment_size"] = segment_size;
    named["threshold_lower"] = arguments.threshold_lower;
    named["threshold_upper"] = arguments.threshold_upper;
    named["threshold_lookup"] = arguments.threshold_lookup;
    named["ignore_upper"] = arguments.ignore_upper;
    named["ignore_lower"] = arguments.ignore_lower;
    named["encoders"] = arguments.encoders;
    named["drift_measures_list"] = arguments.drift_measures;
    if (arguments.with_features) named["features"] = arguments.features;
    named["find_most_granular"] = arguments.find_most_granular;
    nb::object step = call_kw(step_class.get(), nb::tuple(), with_extras(named, extras, step_class.name()));
    nb::object chosen = chosen_store(store, parent_pipeline);
    init_pipeline_base(self, step, chosen, parent_pipeline, extras);
}

// ------------------------------------------------------------ warnings once per search

// Runs a root-cause search with the warnings its trees raise recorded, then
// says each distinct one once, with the number of times it was raised: a
// tree measures thousands of segments, and a warning per segment buries the
// one line a user needs. The exact Kolmogorov-Smirnov p-value failing
// numerically (the asymptotic one serves in its place, as SciPy does) is no
// fault of the data: it is logged once, at info level, on the step's log.
template <class Body>
void with_warnings_once(nb::handle log, const char *operation, Body body) {
    nb::list recorded;
    measures::ExactKsFallbacks fallbacks;
    with_block(kw_call(imp("warnings.catch_warnings"), {}, {{"record", nb::bool_(true)}}), [&](nb::handle caught) {
        imp("warnings.simplefilter")("always");
        body();
        recorded = nb::borrow<nb::list>(caught);
        return nb::none();
    });
    std::vector<std::pair<nb::object, std::string>> distinct;  // (category, message), in first order
    std::vector<long long> times;
    for (nb::handle shown : recorded) {
        nb::object category = shown.attr("category");
        std::string message = zq::str(shown.attr("message"));
        size_t index = 0;
        while (index < distinct.size() && !(distinct[index].first.is(category) && distinct[index].second == message))
            ++index;
        if (index == distinct.size()) {
            distinct.push_back({category, message});
            times.push_back(0);
        }
        ++times[index];
    }
    for (size_t index = 0; index < distinct.size(); ++index) {
        const auto &[category, message] = distinct[index];
        std::string count = std::to_string(times[index]);
        std::string text = times[index] == 1 ? message : message + " (" + count + " times in " + operation + ")";
        if (PyErr_WarnEx(category.ptr(), text.c_str(), 1) < 0) throw nb::python_error();
    }
    if (fallbacks.count() > 0)
        log.attr("info")(std::string(operation) + ": the exact Kolmogorov-Smirnov p-value failed numerically on " +
                         std::to_string(fallbacks.count()) + (fallbacks.count() == 1 ? " segment" : " segments") +
                         "; the asymptotic p-value was used there.");
}

}  // namespace zq::rca
