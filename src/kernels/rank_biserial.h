// Rank-biserial correlation between the groups of a continuous variable that
// the categories of another variable select: the Mann-Whitney U of every pair
// of groups from one sort per group and one merge per pair.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

// The Mann-Whitney U of the first sample against the second -- the number of
// pairs (a, b) with a > b plus half the number with a == b -- for two samples
// sorted ascending. NaN when either sample is empty or holds a NaN (a sorted
// sample holds its NaNs at its end when sorted with sort_for_ranks).
double mann_whitney_u(const double *first, size_t first_size, const double *second, size_t second_size);

// Sorts values[0, size) ascending, NaNs last.
void sort_for_ranks(double *values, size_t size);

// The rank-biserial correlation with the largest magnitude over every pair of
// groups (i, j), i < j, in that order: 2 * U(i, j) / (counts[i] * counts[j]) - 1.
// Group g is values[offsets[g], offsets[g + 1]); the groups are sorted in
// place. `counts` are the category counts the correlation divides by. Among
// equal magnitudes the first pair wins, and a NaN correlation compares as
// nothing: a NaN first pair stays the answer, a later NaN never replaces one.
// Returns NaN when there are fewer than two groups.
double max_rank_biserial(double *values, const size_t *offsets, const double *counts, size_t groups);

// The same choice from each pair's Mann-Whitney U already found, for a caller
// that counts them elsewhere: `u` holds U(i, j) of every pair i < j, pair
// (0, 1), (0, 2), ..., (1, 2), ... in that order, NaN where it is undefined.
double max_rank_biserial_of(const double *u, const double *counts, size_t groups);

}  // namespace kernels
}  // namespace zq
