// Z-score outliers of one numeric column.
//
// Count, mean and sample standard deviation come from one pass that skips
// missing values (NaN); a second pass lists the positions whose absolute
// z-score is strictly greater than the threshold. A missing value, a column
// with fewer than two values, or a standard deviation of zero give no
// outliers. Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

struct ColumnMoments {
    std::size_t count = 0;
    double mean = 0.0;
    // NaN when fewer than two values are present
    double sample_std = 0.0;
};

ColumnMoments column_moments(const double *values, std::size_t length);

// Positions (in row order) of the values whose |z| > threshold.
std::vector<int64_t> zscore_outlier_positions(const double *values, std::size_t length, double threshold);

}  // namespace kernels
}  // namespace zq
