// What the Spark segment searches share to bin their features once per scan:
// the names of the binned columns, the missing-value test and the one
// aggregation that finds each feature's bins.
#pragma once

#include "core/datasets/aggregate_primitives_support.h"
#include "host/host.h"

#include <string>
#include <vector>

namespace zq::spark_feature_bins {

// The column of feature i in the searched rows, and of its bin.
std::string feature_alias(size_t i);
std::string bin_alias(size_t i);

// Whether a Spark type name (simpleString) is one of numbers.
bool numeric_type(nb::handle type_name);

// The rows of column `c` without a value: null, and NaN where it holds numbers.
nb::object missing_test(const nb::object &c, bool numeric);
nb::object present(const nb::object &c, bool numeric);

// Bins the features of `picked` (their columns feature_alias(i); `numeric`
// whether each holds numbers). One aggregation gives the rows' count, the
// aggregations `extra` (their values in `first` after the count) and per
// feature its distinct values (a categorical one, sorted) or its approximate
// distinct values and `bins`-quantiles (a continuous one: the bounds, the
// last +inf); one more gives the distinct values of the continuous features
// that hold at most `exact_up_to`, each value its own bin (`exact`). With
// `keep_values` those values are kept as the column holds them in `values`
// (whole numbers of an integral column); otherwise they are read as doubles.
void find_feature_bins(const nb::object &picked, const std::vector<nb::object> &features,
                       const std::vector<bool> &categorical, const std::vector<bool> &numeric, int64_t bins,
                       int64_t exact_up_to, const nb::list &extra, bool keep_values,
                       std::vector<primitives::BinnedFeature> &binned, nb::object &first);

}  // namespace zq::spark_feature_bins
