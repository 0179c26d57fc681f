#include "kernels/rank_biserial.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace zq {
namespace kernels {

namespace {
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
}

void sort_for_ranks(double *values, size_t size) {
    // NaNs to the end first: they have no order, and std::sort needs one
    double *numbers_end = std::partition(values, values + size, [](double v) { return !std::isnan(v); });
    std::sort(values, numbers_end);
}

double mann_whitney_u(const double *first, size_t first_size, const double *second, size_t second_size) {
    if (first_size == 0 || second_size == 0) return not_a_number;
    if (std::isnan(first[first_size - 1]) || std::isnan(second[second_size - 1])) return not_a_number;
    // Twice U in integers: for each value a of the first sample, 2 for every
    // smaller value of the second and 1 for every equal one. Both samples are
    // ascending, so the two bounds only move forward.
    uint64_t twice_u = 0;
    size_t below = 0, not_above = 0;
    for (size_t i = 0; i < first_size; ++i) {
        double value = first[i];
        while (below < second_size && second[below] < value) ++below;
        if (not_above < below) not_above = below;
        while (not_above < second_size && second[not_above] <= value) ++not_above;
        twice_u += 2 * below + (not_above - below);
    }
    return static_cast<double>(twice_u) / 2.0;
}

double max_rank_biserial(double *values, const size_t *offsets, const double *counts, size_t groups) {
    for (size_t g = 0; g < groups; ++g) sort_for_ranks(values + offsets[g], offsets[g + 1] - offsets[g]);
    std::vector<double> u;
    if (groups > 1) u.reserve(groups * (groups - 1) / 2);
    for (size_t i = 0; i < groups; ++i)
        for (size_t j = i + 1; j < groups; ++j)
            u.push_back(mann_whitney_u(values + offsets[i], offsets[i + 1] - offsets[i], values + offsets[j],
                                       offsets[j + 1] - offsets[j]));
    return max_rank_biserial_of(u.data(), counts, groups);
}

double max_rank_biserial_of(const double *u, const double *counts, size_t groups) {
    double best = not_a_number, best_magnitude = not_a_number;
    bool found = false;
    size_t pair = 0;
    for (size_t i = 0; i < groups; ++i) {
        for (size_t j = i + 1; j < groups; ++j) {
            double correlation = 2.0 * u[pair++] / (counts[i] * counts[j]) - 1.0;
            double magnitude = std::fabs(correlation);
            if (!found || magnitude > best_magnitude) {
                best = correlation;
                best_magnitude = magnitude;
                found = true;
            }
        }
    }
    return best;
}

}  // namespace kernels
}  // namespace zq
