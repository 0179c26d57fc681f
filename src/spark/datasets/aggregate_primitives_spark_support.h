// The Spark datasets' table of the aggregate primitives (see
// aggregate_primitives_spark.cpp), registered when the Spark datasets' module
// is loaded.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"

namespace zq::spark_aggregates {

// The Spark datasets' table of the aggregate primitives, but the counted
// values (see counted_values_spark_support.h), for the Spark datasets' module
// to register.
primitives::Backend spark_backend();

// Whether the Spark frame's column holds plain numbers (whole numbers,
// floats, doubles) or text; the name a column of a dataset has there; a null
// of a Spark type.
bool readable_type(nb::handle frame, nb::handle name);
bool text_type(nb::handle frame, nb::handle name);
nb::object column_name(nb::handle dataset, const primitives::ColumnRef &column);
nb::object null_of(const char *type);

// Every row of the Spark dataset (its _all_data, the union of its splits),
// or the sample asked for: Spark's seeded sample of the fraction that leaves
// about `rows` rows.
nb::object rows_of(nb::handle dataset, const primitives::Sample &sample);

}  // namespace zq::spark_aggregates
