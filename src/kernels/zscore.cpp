// Z-score outliers of one numeric column (see zscore.h).
#include "kernels/zscore.h"

#include <cmath>
#include <limits>

namespace zq {
namespace kernels {

// Welford's update keeps the running mean and the sum of squared deviations
// stable in one pass.
ColumnMoments column_moments(const double *values, std::size_t length) {
    ColumnMoments moments;
    double squared_deviations = 0.0;
    for (std::size_t position = 0; position < length; ++position) {
        double value = values[position];
        if (std::isnan(value)) continue;
        moments.count += 1;
        double delta = value - moments.mean;
        moments.mean += delta / static_cast<double>(moments.count);
        squared_deviations += delta * (value - moments.mean);
    }
    if (moments.count < 2) {
        moments.sample_std = std::numeric_limits<double>::quiet_NaN();
        if (moments.count == 0) moments.mean = std::numeric_limits<double>::quiet_NaN();
    } else {
        moments.sample_std = std::sqrt(squared_deviations / static_cast<double>(moments.count - 1));
    }
    return moments;
}

std::vector<int64_t> zscore_outlier_positions(const double *values, std::size_t length, double threshold) {
    std::vector<int64_t> positions;
    ColumnMoments moments = column_moments(values, length);
    if (!(moments.sample_std > 0.0) || !std::isfinite(moments.sample_std)) return positions;
    for (std::size_t position = 0; position < length; ++position) {
        double score = (values[position] - moments.mean) / moments.sample_std;
        // NaN compares false: a missing value is never an outlier.
        if (std::fabs(score) > threshold) positions.push_back(static_cast<int64_t>(position));
    }
    return positions;
}

}  // namespace kernels
}  // namespace zq
