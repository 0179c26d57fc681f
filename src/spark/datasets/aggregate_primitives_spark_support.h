// The Spark datasets' table of the aggregate primitives (see
// aggregate_primitives_spark.cpp), registered when the Spark datasets' module
// is loaded.
#pragma once

namespace zq::spark_aggregates {

void register_spark_backend();

}  // namespace zq::spark_aggregates
