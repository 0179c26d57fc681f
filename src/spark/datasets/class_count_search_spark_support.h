// The Spark datasets' table of the class-count segment search primitives
// (see class_count_search_spark_support.cpp), registered when the Spark
// datasets' module is loaded.
#pragma once

namespace zq::spark_class_counts {

void register_spark_class_count_search();

}  // namespace zq::spark_class_counts
