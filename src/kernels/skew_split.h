// Skew scores of every candidate split of a node at once: the absolute
// difference between the positive rates of the unprivileged and the
// privileged rows of each side, a group without rows having the rate 0.
// Continuous columns are sorted once and read through prefix sums of the
// group and positive counts; categorical columns take one counting pass.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

inline double skew_of_counts(int64_t unprivileged_positive, int64_t unprivileged, int64_t privileged_positive,
                             int64_t privileged) {
    double unprivileged_rate = unprivileged > 0 ? (double)unprivileged_positive / (double)unprivileged : 0.0;
    double privileged_rate = privileged > 0 ? (double)privileged_positive / (double)privileged : 0.0;
    double difference = unprivileged_rate - privileged_rate;
    return difference < 0 ? -difference : difference;
}

// One flag per row of the node: in the privileged group, in the unprivileged
// group, positive outcome.
struct GroupFlags {
    const uint8_t *privileged, *unprivileged, *positive;
};

// scores[j] = max(skew of the rows with value <= thresholds[j], skew of the
// rows with value > thresholds[j]); NaN values are on neither side.
void threshold_skews(const double *values, int64_t rows, const GroupFlags &flags, const double *thresholds,
                     size_t count, double *scores);

// scores[c] = skew of the rows whose code is c, for c in [0, categories);
// negative codes (missing values) belong to no category.
void category_skews(const int64_t *codes, int64_t rows, int64_t categories, const GroupFlags &flags, double *scores);

}  // namespace kernels
}  // namespace zq
