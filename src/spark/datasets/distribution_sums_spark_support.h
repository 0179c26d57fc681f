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
// rows of each dataset in the column's buckets below it (ranges and
// first_cell are set by the pass).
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

// Every cell's rows and sum of values per dataset.
struct BucketTotals {
    std::vector<int64_t> rows[2];
    std::vector<double> sums[2];
};

// The pass over the rows, `rows` holding the side (0, 1) and the columns in
// order as doubles. Made with plan's columns, buckets, half and scale (the
// other fields unread), it reads every row once on the executors: each
// finite value (-0.0 as 0.0) goes to its bucket's cell, a partition's values
// grouped by cell and dataset into pieces of consecutive cells, and its
// totals per cell into one piece more; one exchange spreads the pieces over
// the summing tasks (about `values` over 4 million of them, the session's
// shuffle partitions at least), and the exchanged pieces are kept until the
// pass is destroyed. totals() adds the totals (a row per cell holding rows
// to the driver); summed(plan), given each dataset's count and mean per
// column and rows below per cell, sorts each cell's values in its task and
// sums per column (one grouped sum, a row per column to the driver).
class SumsPass {
  public:
    SumsPass(const nb::object &rows, const SumsPlan &plan, int64_t values);
    ~SumsPass();
    SumsPass(const SumsPass &) = delete;
    SumsPass &operator=(const SumsPass &) = delete;

    BucketTotals totals();
    std::vector<ColumnSums> summed(SumsPlan plan);

  private:
    SumsPlan plan_;
    nb::object sent_;  // the exchanged pieces, persisted
};

// The pass's functions, defined in the executors' module m (src/_spark_executors.cpp).
void register_distribution_sums(nb::module_ &m);

}  // namespace zq::spark_distribution_sums
