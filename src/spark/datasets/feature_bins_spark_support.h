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

// An expression of SQL text, parsed in one call into the JVM (a column built
// call by call costs about a millisecond a call, in tracking where each was
// made). The text names only columns of ours, quoted, and holds no value
// but whole numbers the search computed.
nb::object sql_expression(const std::string &text);

// `frame` with Spark's Bucketizer's buckets of the columns `inputs` over
// `splits` (one list each) in the columns `outputs`, invalid values kept
// (bucket past the last). The splits reach the JVM as one JSON text read by
// the Bucketizer's own parameter, where the Python estimator converts each
// value in a call of its own (a fifth of a second for a hundred bounds of
// each of twelve features).
nb::object bucketized(const nb::object &frame, const std::vector<std::vector<double>> &splits,
                      const std::vector<std::string> &inputs, const std::vector<std::string> &outputs);

// A literal array of `values` (one column's values: texts, whole numbers,
// numbers or truth values) made in a few calls into the JVM: the literal of
// a NumPy array of them sends its elements in one conversion, where an array
// of a literal per value costs several calls each (thousands for the
// categories and bounds of a table's features). Values of another kind (or
// a text that NumPy would cut, one ending in NUL) take a literal each.
nb::object array_literal(nb::handle values);

// Bins the features of `picked` (their columns feature_alias(i); `numeric`
// whether each holds numbers). One aggregation gives the rows' count, the
// aggregations `extra` (their values in `first` after the count) and per
// feature its distinct values (a categorical one, sorted) or its approximate
// distinct values and `bins`-quantiles (a continuous one: the bounds, the
// last +inf; percentile_approx at kQuantileAccuracy); one more gives the
// distinct values of the continuous features that hold at most
// `exact_up_to`, each value its own bin (`exact`). With
// `quantiles_on_executors` the distinct values and quantiles of the
// continuous features come from one pass of native summaries on the
// executors instead, exact in the distinct values (summarized_columns: a
// search whose levels are counted there already has the session's Python
// workers started; the values read as doubles). With
// `keep_values` those values are kept as the column holds them in `values`
// (whole numbers of an integral column); otherwise they are read as doubles.
//
// `least_split_rows`: the fewest rows of a category the search can set apart.
// At 1 every category of every categorical feature is listed. Above, the
// categories of a feature whose distinct values number about
// kListedCategories or fewer are listed (one more aggregation); of a feature
// of more, only those of `least_split_rows` rows or more, found by one
// grouped count over all such features, the others held together
// (`unlisted`): what reaches the driver is the categories a split can set
// apart, not every category (an identifier column brings none).
inline constexpr int64_t kListedCategories = 1000;
// The rank accuracy of the continuous features' quantiles: within a
// kQuantileAccuracy-th of the column's values (see summarized_quantiles).
inline constexpr int64_t kQuantileAccuracy = 10000;
void find_feature_bins(const nb::object &picked, const std::vector<nb::object> &features,
                       const std::vector<bool> &categorical, const std::vector<bool> &numeric, int64_t bins,
                       int64_t exact_up_to, const nb::list &extra, bool keep_values,
                       std::vector<primitives::BinnedFeature> &binned, nb::object &first, int64_t least_split_rows = 1,
                       bool quantiles_on_executors = false);

// The columns `columns` of `rows` (each as doubles; null and NaN left out,
// infinities kept) summarized in one pass on the executors: each partition's
// values are sorted there, and a summary of one value for each
// max(1, m / kQuantileAccuracy) of its m values, with its distinct values
// where it holds at most `most_distinct`, reaches the driver, which merges
// them. A column of at most `most_distinct` distinct values in all is `few`,
// with those values ascending; any other has its quantiles at 1/bins, 2/bins,
// ..., (bins-1)/bins, ascending, each within half a kQuantileAccuracy-th of
// the column's values in rank: the quantile at fraction p is the least value
// of the merged summaries whose values at or below it reach p of the
// column's values (none where the column holds no value), exact where each
// partition holds at most kQuantileAccuracy values.
struct SummarizedColumn {
    bool few = false;
    std::vector<double> values;     // few: the distinct values, ascending
    std::vector<double> quantiles;  // otherwise
};
std::vector<SummarizedColumn> summarized_columns(const nb::object &rows, const std::vector<std::string> &columns,
                                                int64_t bins, int64_t most_distinct);

// The body of the summaries' pass on the executors, defined in the executors'
// module m (src/_spark_executors.cpp).
void register_quantile_summaries(nb::module_ &m);

}  // namespace zq::spark_feature_bins
