// The dataset segments and the checks of the arguments that every back end's
// datasets take alike: a segment argument must be a member of DatasetSegment,
// feature names must name columns the dataset holds.
#pragma once

#include "core/datasets/dataset_segment_support.h"
#include "host/host.h"
#include "host/names.h"

#include <string>

namespace zq::datasets {

// The enumeration DatasetSegment of the abstract dataset.
inline nb::object dataset_segments() { return dataset_segment_enum.get(); }

// Raises ValueError unless `segment` is a member of DatasetSegment: a split
// name that is not one would otherwise select every row on one path and fail
// with a bare KeyError on another.
inline void require_segment(nb::handle segment) {
    nb::object segments = dataset_segments();
    if (zq::isinstance(segment, segments)) return;
    std::string names;
    for (nb::handle member : segments) {
        if (!names.empty()) names += ", ";
        names += "DatasetSegment." + zq::str(member.attr("name"));
    }
    raise_value_error("Unknown dataset segment " + zq::repr(segment) + "; the segments are " + names + ".");
}

// Raises ValueError when `given` (None, one name, or an iterable of names,
// the argument `parameter` of `operation`) names a column that `dataset`
// holds neither as a feature nor as its target. A name that selects nothing
// would otherwise give an empty result that reads as "no issue found", or a
// bare KeyError deep in a scan. The message names the unknown names and the
// known ones. No dataset (a snapshot read back from the store): no check.
inline void require_known_features(nb::handle dataset, nb::handle given, const char *operation,
                                   const char *parameter) {
    if (given.is_none() || dataset.is_none()) return;
    nb::list known;
    for (nb::handle name : dataset.attr("feature_names")) known.append(name);
    nb::object target = nb::getattr(dataset, "target_name", nb::none());
    if (!target.is_none() && !py_contains(known, target)) known.append(target);
    nb::list unknown = unknown_names(given, known);
    if (unknown.size() == 0) return;
    raise_value_error(std::string(operation) + "(): " + parameter + " names " +
                      (unknown.size() == 1 ? "a column" : "columns") + " that the dataset does not hold: " +
                      joined_reprs(unknown) + ". The dataset's features and target are: " + joined_reprs(known, 20) + ".");
}

}  // namespace zq::datasets
