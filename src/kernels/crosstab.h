// Conditional share tables: the share of the rows with feature key c that
// have target key r, from the key positions of every row.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

// out (rows x cols, row-major) receives, for every cell,
//   (count(r, c) / n_targets) / marginal[c]
// where count(r, c) is the number of i < n with row_pos[i] == r and
// col_pos[i] == c. A zero count over a zero marginal gives NaN.
// Returns false, leaving out unspecified but writing nothing outside it, when
// a position lies outside 0..rows-1 or 0..cols-1.
bool conditional_table(const int64_t *row_pos, const int64_t *col_pos, size_t n, size_t rows, size_t cols,
                       const double *marginal, double n_targets, double *out);

}  // namespace kernels
}  // namespace zq
