// The frames the builders' array constructors and `datasets` entry point hand
// on under the split names: arrays as frames of the named columns, and each
// split's features joined with its target, after the checks of the given
// frames.
#pragma once

#include "core/datasets/builders/builder_frames_support.h"
#include "core/datasets/builders/frame_checks_support.h"
#include "host/host.h"

#include <string>

namespace zq {
namespace builders {

// from_nparray: the array as a frame of the named columns.
inline nb::object array_frame(nb::handle m, nb::handle x, nb::handle feature_names) {
    if (py_len(feature_names) != column_count(x))
        raise_dataset_error(m, "The number of feature names does not match the number of "
                               "columns in the provided array.");
    return frame_of(x, feature_names);
}

// from_split_nparrays: each split's array as a frame of the named columns,
// under the split names.
inline void add_split_array_frames(nb::handle m, nb::dict &arguments, nb::handle training, nb::handle validation,
                                   nb::handle testing, nb::handle feature_names) {
    nb::handle arrays[3] = {training, validation, testing};
    Py_ssize_t name_count = py_len(feature_names);
    for (int split = 0; split < 3; ++split)
        if (name_count != column_count(arrays[split]))
            raise_dataset_error(m, std::string("The number of feature names does not match the "
                                               "number of columns in the ") +
                                       SPLIT_NAMES[split] + " array.");
    for (int split = 0; split < 3; ++split) arguments[SPLIT_NAMES[split]] = frame_of(arrays[split], feature_names);
}

// The `dataset` entry point's checks: a data frame of features, a target that
// is a frame or series (or None), neither holding mixed-type columns.
inline void check_entry_frames(nb::handle m, nb::handle features, nb::handle target) {
    check_data_frame(m, features, "features");
    check_target(target, "target");
    refuse_mixed_types(m, features, std::string(" of your dataframe") + MIXED_TYPES);
    if (!target.is_none()) refuse_mixed_types(m, target, MIXED_TYPES);
}

// The given parts of the `datasets` entry point.
struct SplitFrames {
    nb::handle features[3], targets[3];
};

// The `datasets` entry point's frames under the split names: each split's
// features, joined by position with its target when one is given. Refuses
// frames that are no data frames, mixed-type columns and targets without
// features.
inline void add_entry_split_frames(nb::handle m, nb::dict &arguments, const SplitFrames &frames) {
    for (int split = 0; split < 3; ++split) {
        std::string name = SPLIT_NAMES[split];
        if (!frames.features[split].is_none())
            check_data_frame(m, frames.features[split], (name + "_features").c_str());
        check_target(frames.targets[split], (name + "_target").c_str());
    }
    for (int split = 0; split < 3; ++split)
        if (!frames.features[split].is_none())
            refuse_mixed_types(m, frames.features[split],
                               std::string(" of your ") + SPLIT_NAMES[split] + " dataframe" + MIXED_TYPES);
    for (int split = 0; split < 3; ++split) {
        nb::handle features = frames.features[split], target = frames.targets[split];
        if (target.is_none()) {
            arguments[SPLIT_NAMES[split]] = features;
            continue;
        }
        if (features.is_none())
            raise_value_error(std::string("No ") + SPLIT_NAMES[split] + " features provided for " +
                              SPLIT_NAMES[split] + " target.");
        refuse_mixed_types(m, target, std::string(" of your ") + SPLIT_NAMES[split] + " target dataframe" + MIXED_TYPES);
        arguments[SPLIT_NAMES[split]] = join_by_position(features, target);
    }
}

// The labels of the split frames in `arguments` (under the split names),
// each once: the columns the `datasets` entry point's roles may name.
inline nb::list split_frame_columns(const nb::dict &arguments) {
    nb::list columns;
    for (const char *split : SPLIT_NAMES) {
        nb::object frame = arguments.contains(split) ? nb::object(arguments[split]) : nb::none();
        if (frame.is_none()) continue;
        for (nb::handle label : frame.attr("columns"))
            if (!py_contains(columns, label)) columns.append(label);
    }
    return columns;
}

}  // namespace builders
}  // namespace zq
