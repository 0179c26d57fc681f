// The Spark datasets' entry of the counted values (see
// counted_values_spark_support.cpp).
#pragma once

#include "core/datasets/aggregate_primitives_support.h"

namespace zq::spark_aggregates {

// Fills the table's counted_values and defines in `m` (the Spark datasets'
// module) the function that tallies a column's values on the executors.
void add_counted_values_entry(nb::module_ &m, primitives::Backend &table);

}  // namespace zq::spark_aggregates
