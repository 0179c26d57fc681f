// The k-th smallest present value of many numeric columns of one Spark
// frame (see order_statistics_spark_support.cpp), found without sorting the
// rows or holding a column's distinct values in one task.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zq::spark_order_statistics {

// The brackets' settings are module settings of
// zorq_quorvel.spark.datasets.base_spark_dataset, beside MEDIAN_ACCURACY and
// QUANTILES_ACCURACY, read at each call; a Spark session that sets the
// session setting of the same meaning overrides its module setting.
//
// The accuracy of the approximate quantiles that bracket each position
// (1 / accuracy is their relative rank error).
inline constexpr const char *kAccuracyModuleSetting = "ORDER_STATISTIC_ACCURACY";
inline constexpr const char *kAccuracySetting = "zorq_quorvel.orderStatisticAccuracy";
inline constexpr int64_t kDefaultAccuracy = 50000;
// A bracket's reach each side of its position, in rank errors (0 to 2: 0
// brackets the approximate position only, and misses wherever an
// approximation is off by more than one value).
inline constexpr const char *kReachModuleSetting = "ORDER_STATISTIC_REACH";
inline constexpr const char *kReachSetting = "zorq_quorvel.orderStatisticReach";
inline constexpr int64_t kDefaultReach = 2;

// For each column of `rows` named in `columns` (doubles, without NaN or
// missing values among the `present` rows counted), the value at each of
// its 0-based `positions` among its values sorted ascending; the positions
// lie in [0, present).
std::vector<std::vector<double>> kth_values(const nb::object &rows, const std::vector<std::string> &columns,
                                            const std::vector<int64_t> &present,
                                            const std::vector<std::vector<int64_t>> &positions);

}  // namespace zq::spark_order_statistics
