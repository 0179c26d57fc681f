// zorq_quorvel.core.datasets.utils as C++: the dataset utilities other
// modules call.
#pragma once

#include "host/host.h"

namespace zq::datasets {

// str_index(index, use_int_bins): an interval as the text of its rounded
// midpoint (integer bins) or of its left bound rounded to two decimals; any
// other value as its own text.
nb::object str_index(nb::handle index, nb::handle use_int_bins);

}  // namespace zq::datasets
