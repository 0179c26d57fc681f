// Data-quality kernels: per-column counts of missing and zero cells, z-score
// outlier counts, and groups of rows that are equal in chosen columns. Each
// runs over the columns' buffers in native code; columns (or row ranges) are
// shared among worker threads.
// Pure C++: no interpreter headers.
#pragma once

#include "kernels/num_view.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace zq {
namespace kernels {

// A column as the data-quality kernels read it: numbers of one kind, where a
// date-time column is an I64 view whose smallest value marks a missing cell.
struct QualityColumn {
    NumView view;
    bool missing_marker = false;  // INT64_MIN is missing (date-times)
};

// Runs task(0) .. task(count - 1) through the kernels' thread runner
// (parallel_for, under its one thread limit) while the calling thread calls
// finished(index) for each task as it completes (in order of completion), so
// work that must stay on the calling thread overlaps with the tasks. An
// exception of a task or of `finished` is rethrown on the calling thread after
// every task stopped; `finished` is not called for a task that failed.
void run_tasks_with_followup(int64_t count, const std::function<void(int64_t)> &task,
                             const std::function<void(int64_t)> &finished);

// Missing cells (NaN, or the missing marker) and non-missing cells equal to 0.
struct NullZeroCounts {
    int64_t missing = 0, zeros = 0;
};
NullZeroCounts count_nulls_and_zeros(const QualityColumn &column);

// Non-missing values, their mean and population standard deviation, and the
// number of values whose |(v - mean) / deviation| exceeds the threshold
// (0 when the deviation is 0 or undefined). `mean` may be given (not NaN) to
// take the caller's mean in place of the kernel's.
struct OutlierCounts {
    int64_t values = 0, outliers = 0;
    double mean = 0.0, deviation = 0.0;
};
OutlierCounts count_outliers(const QualityColumn &column, double threshold, double given_mean);

// Groups of equal rows over the columns: cells are equal when they hold the
// same value; every NaN equals every other NaN and 0.0 equals -0.0 (so a
// missing value forms groups like any value). group_of[row] numbers the
// row's group (groups numbered in order of their first row); sizes[group] is
// its number of rows.
void group_equal_rows(const std::vector<QualityColumn> &columns, int64_t rows, std::vector<int64_t> &group_of,
                      std::vector<int64_t> &sizes);

}  // namespace kernels
}  // namespace zq
