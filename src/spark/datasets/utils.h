// zorq_quorvel.spark.datasets.utils as C++: the checksum of a Spark frame and
// the guess of its categorical and continuous columns.
#pragma once

#include "host/host.h"

namespace zq::spark {

// hash_df(df): the wrapping 64-bit sum of the xxhash64 of every row, as a
// signed int (0 for a frame without rows).
nb::object hash_df(nb::handle df);

// guess_cont_cat_col(data): the sorted categorical and continuous column
// names, as a pair of lists.
nb::object guess_cont_cat_col(nb::handle data);

}  // namespace zq::spark
