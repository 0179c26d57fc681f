// Conditional share tables.
#include "kernels/crosstab.h"

namespace zq {
namespace kernels {

bool conditional_table(const int64_t *row_pos, const int64_t *col_pos, size_t n, size_t rows, size_t cols,
                       const double *marginal, double n_targets, double *out) {
    const size_t cells = rows * cols;
    for (size_t k = 0; k < cells; ++k) out[k] = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const int64_t r = row_pos[i], c = col_pos[i];
        if (r < 0 || c < 0 || (uint64_t)r >= rows || (uint64_t)c >= cols) return false;
        out[(size_t)r * cols + (size_t)c] += 1.0;
    }
    // joint shares first, then one division per cell by the column's marginal
    // share, in this order, so the rounding is that of the two-step formula
    for (size_t k = 0; k < cells; ++k) out[k] /= n_targets;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) out[r * cols + c] /= marginal[c];
    return true;
}

}  // namespace kernels
}  // namespace zq
