// Pearson or Spearman correlation of every unordered pair of columns, the
// pairwise pass of the anomaly detectors' correlation test. Pure C++: no
// interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

// What the pass made of a column.
enum class CorrelatedColumn : uint8_t {
    Regular,  // its pairs with other regular columns hold their coefficient
    Missing,  // holds a NaN: its pairs with regular columns are NaN
    Aside,    // constant; for Pearson also nearly constant (the centred
              // values' norm below eps^0.75 times the mean's magnitude) or
              // holding an infinity: its pairs are left for the caller
};

// For the `count` columns of `rows` values each (columns[c][0, rows), rows at
// least 3), the coefficient of every pair (i, j), i < j, in the order (0, 1),
// (0, 2), ..., (1, 2), ... into out[0, count * (count - 1) / 2), and each
// column's state into states[0, count). A pair of two regular columns gets
// the centred values, each scaled by the inverse of its largest magnitude,
// multiplied and summed, divided by the product of both scaled norms and
// clipped to [-1, 1]; for Spearman the columns are first replaced by their
// average ranks (ties share the mean of their positions, counted from 1).
// Any other pair gets NaN. The sums run over fixed row ranges added in
// order, so a result does not depend on the number of threads. Columns and
// row ranges run in parallel under the one thread cap.
void pairwise_correlation(const double *const *columns, size_t count, size_t rows, bool spearman, double *out,
                          CorrelatedColumn *states);

}  // namespace kernels
}  // namespace zq
