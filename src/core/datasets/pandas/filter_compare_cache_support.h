// The bodies the pandas datasets share for filter (the split arguments of the
// filtered copy and its name), compare_feature and cache_predictions.
#pragma once

#include "core/datasets/pandas/dataset_classes_support.h"
#include "core/datasets/pandas/masks_and_values_support.h"
#include "core/datasets/split_keywords_support.h"
#include "host/class_hooks.h"
#include "host/host.h"

#include <functional>
#include <initializer_list>
#include <string>

namespace zq::pandas_datasets {

// The split fields of a dataset and its constructor's arguments.
struct SplitFields {
    const char *label;            // in messages
    const char *member;           // DatasetSegment member
    const char *features;         // stored feature frame
    const char *target;           // stored target
    const char *combined;         // combined frame of the split
    const char *protected_field;  // stored protected series
    const datasets::SplitKeywords &keywords;  // the constructor's arguments of the split
};

inline const SplitFields kSplitFields[] = {
    {"training", "TRAINING", "_x_train", "_y_train", "_all_training", "_protected_train", datasets::kSplitKeywords[0]},
    {"validation", "VALIDATION", "_x_valid", "_y_valid", "_all_validation", "_protected_valid",
     datasets::kSplitKeywords[1]},
    {"test", "TESTING", "_x_test", "_y_test", "_all_testing", "_protected_test", datasets::kSplitKeywords[2]},
};

using MaskOf = nb::object (*)(nb::handle, nb::handle);

// The split arguments of filter's copy: each split's features and target
// (and protected values, `with_protected`), restricted in the splits
// `segment` selects to the rows mask_of(<split's combined frame>, condition)
// gives.
inline void filtered_splits(nb::handle self, nb::handle condition, nb::handle segment, MaskOf mask_of,
                            bool with_protected, nb::dict &arguments) {
    require_segment(segment);
    nb::object segments = dataset_segments();
    bool every_split = py_eq(segment, segments.attr("ALL"));
    for (const SplitFields &split : kSplitFields) {
        nb::object features = self.attr(split.features), target = self.attr(split.target);
        nb::object protected_values = with_protected ? self.attr(split.protected_field) : nb::object();
        bool selected = every_split || py_eq(segment, segments.attr(split.member));
        if (selected && !is_empty_text(condition)) {
            nb::object mask = mask_of(self.attr(split.combined), condition);
            features = take(features, mask);
            target = take(target, mask);
            if (with_protected) protected_values = take(protected_values, mask);
        }
        arguments[split.keywords.features] = features;
        arguments[split.keywords.target] = target;
        if (with_protected) arguments[split.keywords.protected_values] = protected_values;
    }
}

// The name of filter's copy: "<name>|<condition>".
inline nb::object filtered_name(nb::handle self, nb::handle condition) {
    std::string name = zq::str(self.attr("name")) + "|" + conditions::condition_text(condition);
    return nb::str(name.c_str(), name.size());
}

// Whether the two datasets have the same number of samples.
inline bool same_sample_count(nb::handle self, nb::handle other) {
    return py_eq(self.attr("number_of_samples"), other.attr("number_of_samples"));
}

// Whether a feature (or the target, by its name) holds the same values in
// both datasets.
inline bool same_feature(nb::handle self, nb::handle other, nb::handle feature) {
    nb::object mine, theirs;
    if (!py_eq(feature, self.attr("target_name"))) {
        mine = replaceable(self, "feature", kSubclassHook)(feature);
        theirs = other.attr("feature")(feature);
    } else {
        mine = self.attr("target");
        theirs = other.attr("target");
    }
    // nullable columns in their plain form: NumPy's comparison of pd.NA is
    // pd.NA, which has no truth value
    return same_values(arrays::plain_values(mine).attr("to_numpy")(), arrays::plain_values(theirs).attr("to_numpy")());
}

// cache_predictions' store: a new cache cache_class(rows, *labels) that
// serves the validation masks, or the dataset's cache given the new rows and
// labels.
inline void store_predictions(nb::handle self, nb::handle cache_class, nb::handle rows,
                              std::initializer_list<nb::handle> labels) {
    nb::list arguments;
    arguments.append(rows);
    for (nb::handle label : labels) arguments.append(label);
    nb::tuple call_arguments = nb::tuple(arguments);
    nb::object existing = self.attr("_prediction_cache");
    if (existing.is_none()) {
        nb::object cache = call_kw(cache_class, call_arguments, nb::handle());
        self.attr("_prediction_cache") = cache;
        cache.attr("set_eval_cache")(self.attr("_eval_cache")[dataset_segments().attr("VALIDATION")]);
    } else {
        call_kw(existing.attr("set_cache"), call_arguments, nb::handle());
    }
}

}  // namespace zq::pandas_datasets
