// The Spark datasets' table of the binned segment search primitives (see
// segment_search_spark_support.cpp), registered when the Spark datasets'
// module is loaded.
#pragma once

#include "host/host.h"

namespace zq::spark_segment_search {

// (and defines, in the module `m`, the body of a level's count on the
// executors, which pickles by module and name)
void register_spark_segment_search(nb::module_ &m);

}  // namespace zq::spark_segment_search
