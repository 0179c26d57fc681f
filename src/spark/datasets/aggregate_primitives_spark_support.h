// The Spark datasets' table of the aggregate primitives (see
// aggregate_primitives_spark.cpp), registered when the Spark datasets' module
// is loaded.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"

namespace zq::spark_aggregates {

// The table of the aggregate primitives, and the native functions the
// statistic's walk runs on the executors, defined in the datasets' module m.
void register_spark_backend(nb::module_ &m);

// Every row of the Spark dataset (its _all_data, the union of its splits),
// or the sample asked for: Spark's seeded sample of the fraction that leaves
// about `rows` rows.
nb::object rows_of(nb::handle dataset, const primitives::Sample &sample);

}  // namespace zq::spark_aggregates
