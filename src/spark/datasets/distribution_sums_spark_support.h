// The distribution-change sums' last pass on the executors (see
// distribution_sums_spark_support.cpp): every finite value of every column
// sent to the task of its value-ordered bucket, sorted there by native code
// and summed per column.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <vector>

namespace zq::spark_distribution_sums {

// What the tasks are told: per column its buckets (the value's bucket
// min(floor(max((v * 0.5 - half) * scale, 0)), buckets - 1), its cell
// column * buckets + bucket), each dataset's count and mean; per cell the
// rows of each dataset in the column's buckets below it; the cells cut into
// ranges of consecutive cells (range r holds the cells from first_cell[r] to
// first_cell[r + 1]), one range per task after the exchange.
struct SumsPlan {
    int64_t columns = 0, buckets = 1, ranges = 1;
    std::vector<double> half, scale, mean0, mean1;  // per column
    std::vector<int64_t> count0, count1;            // per column
    std::vector<int64_t> below0, below1;            // per cell
    std::vector<int64_t> first_cell;                // per range, and the cells' count last
};

// One column's sums over its distinct values: their number, the
// Anderson-Darling terms' sum, and per dataset the sums of the powers 2, 3,
// 4 of the deviations from its mean and of their absolute values, each
// weighted by the value's rows in that dataset.
struct ColumnSums {
    int64_t distinct = 0;
    double anderson = 0.0;
    double powers[2][4] = {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
};

// Every column's sums, `rows` holding the side (0, 1) and the columns in
// order as doubles; cell_rows gives each cell's rows (both datasets'), by
// which the cells are cut into ranges (plan.ranges and plan.first_cell are
// set here). One Spark query, one row per column to the driver.
std::vector<ColumnSums> summed(const nb::object &rows, SumsPlan &plan, const std::vector<int64_t> &cell_rows);

// The pass's functions, defined in the executors' module m (src/_spark_executors.cpp).
void register_distribution_sums(nb::module_ &m);

}  // namespace zq::spark_distribution_sums
