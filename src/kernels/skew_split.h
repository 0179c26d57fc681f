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

// The same two searches over the rows of a node given as a mask over all
// rows. threshold_skews_in reads a column kept sorted: `order` lists the rows
// whose value is not NaN by ascending value and `sorted` holds those values;
// `packed` holds each row's flags as bits (1 privileged, 2 unprivileged, 4
// positive); `expected` is the node's row count (a size hint). So a node's
// sorted values need no sort of their own. category_skews_in returns the
// node's number of distinct codes (all negative codes counting as one).
void threshold_skews_in(const double *sorted, const int64_t *order, int64_t ordered, const uint8_t *node,
                        const uint8_t *packed, int64_t expected, const double *thresholds, size_t count, double *scores);
int64_t category_skews_in(const int64_t *codes, int64_t rows, int64_t categories, const uint8_t *node,
                          const GroupFlags &flags, double *scores);

// The skew of the rows of a node (a mask over all rows) from the packed flags.
double node_skew(const uint8_t *node, const uint8_t *packed, int64_t rows);

}  // namespace kernels
}  // namespace zq
