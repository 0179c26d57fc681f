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

namespace zq {
namespace kernels {

// For every group g and column c, Cramér's V of the contingency table of
// column c's codes (column-major: codes[c * row_count, (c + 1) * row_count),
// levels[c] distinct codes, a negative code a missing value left out) against
// `second` (second_levels codes, negative missing), over the group's rows,
// written to out[g * columns + c]: the chi-square statistic without
// continuity correction over the categories present, divided by the count
// and by min(rows - 1, columns - 1) of the table, square-rooted. NaN for
// fewer than two rows in the group, and for a table with fewer than two
// rows or two columns.
void grouped_cramers_v(const int64_t *codes, size_t row_count, size_t columns, const int64_t *levels,
                       const int64_t *second, int64_t second_levels, const RowGroup *groups, size_t group_count,
                       double *out);

}  // namespace kernels
}  // namespace zq

namespace zq {
namespace kernels {

// For every group g and pair p, the rank-biserial correlation of the
// continuous values of pair p (column-major: values[p * row_count, ...))
// grouped by the category codes of pair p (codes[p * row_count, ...), each in
// [0, levels[p])), written to out[g * pairs + p]: the categories in the order
// of their first row in the group, then max_rank_biserial over them. NaN for
// fewer than two rows or a single category in the group.
void grouped_rank_biserial(const int64_t *codes, const double *values, size_t row_count, size_t pairs,
                           const int64_t *levels, const RowGroup *groups, size_t group_count, double *out);

}  // namespace kernels
}  // namespace zq
