// The column aggregates of the Spark datasets (core/datasets/column_aggregates_support.h)
// as Spark aggregations over all rows: a request of one dataset is one Spark
// job whatever the number of columns it names.
#pragma once

namespace zq::spark_aggregates {

// Registers the Spark datasets' table with the core (once per process).
void register_spark_column_aggregates();

}  // namespace zq::spark_aggregates
