// The Spark datasets' table of the aggregate primitives (see
// aggregate_primitives_spark.cpp), registered when the Spark datasets' module
// is loaded.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"

namespace zq::spark_aggregates {

// The Spark datasets' table of the aggregate primitives, but the counted
// values (see counted_values_spark_support.h) and the associations (see
// associations_spark_support.h), for the Spark datasets' module to register.
primitives::Backend spark_backend();

// Whether the Spark frame's column holds plain numbers (whole numbers,
// floats, doubles) or text; the name a column of a dataset has there; a null
// of a Spark type.
bool readable_type(nb::handle frame, nb::handle name);
bool text_type(nb::handle frame, nb::handle name);
nb::object column_name(nb::handle dataset, const primitives::ColumnRef &column);
nb::object null_of(const char *type);

// A column's value as the three parts of a grouping key (a whole number, a
// number, a text, by its Spark type `type_name`; all null for a missing
// value, NaN among them); the rows where `test` holds, counted (a long); a
// collected number as a whole number (0 for a null) or a double (`otherwise`
// for a null).
nb::object key_parts(const nb::object &c, nb::handle type_name);
nb::object flag_sum(const nb::object &test);
int64_t as_long(nb::handle value);
double as_double(nb::handle value, double otherwise);

// Every row of the Spark dataset (its _all_data, the union of its splits),
// or the sample asked for: Spark's seeded sample of the fraction that leaves
// about `rows` rows.
nb::object rows_of(nb::handle dataset, const primitives::Sample &sample);

}  // namespace zq::spark_aggregates
