// The Spark datasets' answers to the aggregate primitives of one dataset's
// columns (core/datasets/aggregate_primitives_support.h) as Spark aggregations
// over all rows: a request of one dataset is one Spark job whatever the
// number of columns it names.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"

namespace zq::spark_aggregates {

// Fills the entries of the Spark datasets' table (registered by
// aggregate_primitives_spark_support.cpp) that one dataset's columns answer:
// the column facts, the identical columns of two datasets, the groups of
// equal rows, the rows without an identifier, the category columns, every
// row as a pandas frame, whether the session has stopped, and the outcome
// counts and scored rows of a bias scan.
void add_column_entries(primitives::Backend &table);

}  // namespace zq::spark_aggregates
