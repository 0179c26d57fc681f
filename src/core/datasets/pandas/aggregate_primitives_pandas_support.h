// The pandas datasets' table of the aggregate primitives (see
// aggregate_primitives_pandas.cpp), registered when the pandas datasets'
// module is loaded.
#pragma once

namespace zq::pandas_aggregates {

void register_pandas_backend();

}  // namespace zq::pandas_aggregates
