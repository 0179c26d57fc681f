// zorq_quorvel.engine.utils.data_utils as C++: column utilities for tabular data.
#pragma once

#include "host/host.h"

namespace zq::column_names {

// unique_cols_for_dataframe(df): a distinct text name for every column of the
// frame, repeated labels suffixed _0, _1, ...
nb::list unique_cols_for_dataframe(nb::handle frame);

}  // namespace zq::column_names
