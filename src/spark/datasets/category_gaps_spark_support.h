// The Spark datasets' entry of the category gaps (see
// category_gaps_spark_support.cpp).
#pragma once

#include "core/datasets/aggregate_primitives_support.h"

namespace zq::spark_aggregates {

// Fills the table's category_gaps.
void add_category_gaps_entry(primitives::Backend &table);

}  // namespace zq::spark_aggregates
