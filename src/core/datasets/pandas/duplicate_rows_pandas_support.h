// The groups of equal rows of a dataset (aggregate_primitives_support.h,
// `duplicates`) as the pandas datasets answer them.
#pragma once

#include "host/host.h"

namespace zq::pandas_aggregates {

// The groups of `dataset`'s rows equal in `keys`, the `counted` columns'
// present values counted per group. The rows of a dataset whose columns are
// buffers in this process are grouped by a native kernel over the columns'
// buffers (text and other object columns through their pandas factor codes),
// and only the duplicated rows reach pandas; any other dataset's rows come
// from its own search of duplicated rows (check_duplicate_row_violations).
nb::object duplicate_row_groups(nb::handle dataset, nb::handle keys, nb::handle counted);

}  // namespace zq::pandas_aggregates
