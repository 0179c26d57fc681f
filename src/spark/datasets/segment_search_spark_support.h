// The Spark datasets' table of the binned segment search primitives (see
// segment_search_spark_support.cpp), registered when the Spark datasets'
// module is loaded.
#pragma once

namespace zq::spark_segment_search {

void register_spark_segment_search();

}  // namespace zq::spark_segment_search
