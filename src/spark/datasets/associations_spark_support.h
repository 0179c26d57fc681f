// The Spark datasets' answer to the associations a leakage scan asks of the
// training rows (see associations_spark_support.cpp), an entry the Spark
// datasets' module adds to their table of the aggregate primitives.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"

namespace zq::spark_aggregates {

// Sets `table.associations`: each association's (name, value), in the order
// asked, over every training row of the Spark dataset.
void add_associations_entry(primitives::Backend &table);

}  // namespace zq::spark_aggregates
