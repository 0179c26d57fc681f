// Pearson's correlation of many columns with one variable, within many groups
// of rows: the leakage steps' partitioned pass. Pure C++: no interpreter
// headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

// The rows of one group: positions into the columns, each below the row count.
struct RowGroup {
    const int64_t *rows;
    size_t size;
};

// For every group g and column c, Pearson's correlation of column c (column
// c of a column-major matrix: values[c * row_count, (c + 1) * row_count))
// with `second`, both taken at the group's rows, written to
// out[g * columns + c]. Computed as numpy's corrcoef computes its off-diagonal
// entry: centred sums divided by n - 1, the covariance divided by both
// deviations, clipped to [-1, 1]. NaN for fewer than two rows, for a column
// or a variable without variance, and wherever a NaN is among the values.
// Groups run in parallel under the one thread cap.
void grouped_pearson(const double *values, size_t row_count, size_t columns, const double *second,
                     const RowGroup *groups, size_t group_count, double *out);

}  // namespace kernels
}  // namespace zq
