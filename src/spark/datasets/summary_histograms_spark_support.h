// The histogram summary of a Spark dataset's columns (the summary a snapshot
// stores for charts), entry for entry what the pandas twin of the same rows
// stores, in at most three Spark aggregations over every row, however many
// columns are asked for:
//
// - the first gives every numeric or boolean column's least and greatest
//   finite value and whether every value is whole; a whole-valued column of
//   a wide range has its distinct values estimated by a bounded sketch in
//   one more aggregation, for those columns alone (a sketch is no generated
//   code: beside the ranges it would take the range aggregation's generated
//   code away). The bins are pandas.cut's own from the two end values (of
//   the type pandas' convert_dtypes gives the column), `bins` of them, or
//   one per distinct value for at most 100 whole values; their labels are
//   str_index of the bins.
// - the last, one grouped count of (column, key), counts every column: a
//   numeric column's key is its bin (right-closed bins with the lowest edge
//   in the first, as pandas counts them, found by arithmetic on the
//   equal-width edges: an expression whose size does not grow with the bins)
//   or, for a whole-valued column of a few hundred values at most, the value
//   itself, whose counts give the column's distinct values and are binned on
//   the driver; a text column's key is its value, counted with the value's
//   first row (the rows in the dataset's order, training, validation, test):
//   the categories come in the order of their first row, as pandas'
//   value_counts(sort=False) lists them, every category with its count (the
//   pandas summary keeps every one: a column of a distinct value a row sends
//   one row a value to the driver).
//
// A column of another type (dates, decimals, a column of nulls), or every
// column of a dataset whose histogram() is not the Spark datasets' own, is
// left to histogram().
#pragma once

#include "host/host.h"

namespace zq::spark_summaries {

nb::object summary_histograms(nb::handle dataset, nb::handle names, nb::handle bins);

}  // namespace zq::spark_summaries
