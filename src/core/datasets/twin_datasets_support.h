// Datasets of this process over rows that a back end which keeps its rows
// elsewhere brought over (its in_process entry of the aggregate primitives).
#pragma once

#include "host/host.h"

namespace zq::primitives {

// The pandas dataset of `dataset`'s kind (simple or bias) and roles (names,
// features and their kinds, target, prediction, protected attribute) over
// the three frames of its splits' rows.
nb::object dataset_in_process(nb::handle dataset, nb::handle frames);

// `frame` with its truth-value columns that arrived as objects (True, False,
// None) in pandas' nullable boolean dtype, as a pandas user's column of truth
// values with holes is held.
nb::object with_nullable_truth_values(nb::handle frame);

}  // namespace zq::primitives
