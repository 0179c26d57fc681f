// The Spark datasets' table of the aggregate primitives (see
// aggregate_primitives_spark.cpp), registered when the Spark datasets' module
// is loaded.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"

namespace zq::spark_aggregates {

void register_spark_backend();

// Every row of the Spark dataset (its _all_data, the union of its splits),
// or the sample asked for: Spark's seeded sample of the fraction that leaves
// about `rows` rows.
nb::object rows_of(nb::handle dataset, const primitives::Sample &sample);

}  // namespace zq::spark_aggregates
