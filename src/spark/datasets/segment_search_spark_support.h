// The Spark datasets' table of the binned segment search primitives (see
// segment_search_spark_support.cpp), registered when the Spark datasets'
// module is loaded.
#pragma once

#include "host/host.h"

namespace zq::spark_segment_search {

void register_spark_segment_search(nb::module_ &m);

// The body of a drift level's count on the executors, which pickles by
// module and name, defined in the executors' module m (src/_spark_executors.cpp).
void register_level_counts(nb::module_ &m);

}  // namespace zq::spark_segment_search
