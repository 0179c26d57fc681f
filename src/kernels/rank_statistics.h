// Dense ranks, Pearson and Spearman correlations and contingency-table
// statistics for the feature reduction of the rule miner. Every accumulator
// starts at 0.0 and adds up in index order (tables row by row), so the results
// equal the element-by-element formulas, not merely approximate them.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>

namespace zq {
namespace kernels {

// Dense ranks of values[0, size) into ranks[0, size): equal values share a
// rank, the next larger value gets the next whole number, each NaN a rank of
// its own after every number. `size` must be at least 1.
void dense_ranks(const double *values, size_t size, double *ranks);

// Pearson's correlation of x and y over `size` values; 0.0 when either has no
// variance. `size` must be at least 1.
double pearson_correlation(const double *x, const double *y, size_t size);

// Spearman matrix of `columns` columns of `rows` values each, column c at
// data[c * rows, (c + 1) * rows): every column ranked once, then the Pearson
// correlation of each pair of rank columns. out is columns x columns, row-major.
void spearman_matrix(const double *data, size_t rows, size_t columns, double *out);

// Pearson's chi-square statistic of a rows x columns table (row-major), no
// continuity correction; cells whose expected count is not positive add nothing.
double chi_square_statistic(const double *table, size_t rows, size_t columns);

// Bias-corrected Cramer's V of the same table; 0.0 for totals of at most 1 and
// for tables with a single row or column.
double cramers_v(const double *table, size_t rows, size_t columns);

}  // namespace kernels
}  // namespace zq
