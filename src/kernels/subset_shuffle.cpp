/*
 * Builds null distances by shuffling 0/1 flags over the parent's rows and comparing the flagged
 * rows' code counts with those of the whole parent. Each shuffle advances the caller's generator
 * and starts from the order the previous one left, so samples must run in sequence to be
 * reproducible.
 */
#include "kernels/subset_shuffle.h"

#include <cmath>
#include <utility>

namespace zq {
namespace kernels {

uint64_t random_interval(const RawDraws &draws, uint64_t max) {
    if (max == 0) return 0;
    uint64_t mask = max;
    // the smallest mask of low bits that covers max
    mask |= mask >> 1;
    // Each shift doubles the run of ones below the top bit: max 5 (binary 101) ends as mask 7.
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    uint64_t value;
    // The width chosen here decides how the generator's stream is consumed, so moving this bound
    // changes later draws.
    if (max <= 0xffffffffULL) {
        // Redrawing keeps the result uniform: with max 5, masked draws of 6 and 7 are thrown away.
        while ((value = (draws.next_uint32(draws.state) & mask)) > max) {
        }
    } else {
        while ((value = (draws.next_uint64(draws.state) & mask)) > max) {
        }
    }
    return value;
}

void shuffle_in_place(std::vector<uint8_t> &flags, const RawDraws &draws) {
    // Four flags visit positions 3, 2, 1; zero or one flag draws nothing.
    for (size_t position = flags.size(); position-- > 1;) {
        size_t other = static_cast<size_t>(random_interval(draws, position));
        std::swap(flags[position], flags[other]);
    }
}

std::vector<int64_t> code_counts(const int64_t *codes, size_t count, size_t distinct) {
    std::vector<int64_t> counts(distinct, 0);
    for (size_t row = 0; row < count; ++row) {
        int64_t code = codes[row];
        if (code >= 0 && static_cast<size_t>(code) < distinct) ++counts[code];
    }
    return counts;
}

double hellinger_of_counts(const std::vector<int64_t> &first, double first_total, const std::vector<int64_t> &second,
                           double second_total) {
    double sum = 0.0;
    for (size_t code = 0; code < first.size(); ++code) {
        double gap = std::sqrt(first[code] / first_total) - std::sqrt(second[code] / second_total);
        sum += gap * gap;
    }
    return std::sqrt(sum) / std::sqrt(2.0);
}

void subset_null_distances(const int64_t *codes, size_t parent, size_t distinct, std::vector<uint8_t> &flags,
                           size_t samples, const RawDraws &draws, double *out) {
    std::vector<int64_t> parent_counts = code_counts(codes, parent, distinct);
    // Shuffling only permutes the flags, so this sum holds for every sample.
    double child_total = 0;
    for (uint8_t flag : flags) child_total += flag;
    std::vector<int64_t> subset_counts(distinct);
    for (size_t sample = 0; sample < samples; ++sample) {
        shuffle_in_place(flags, draws);
        std::fill(subset_counts.begin(), subset_counts.end(), 0);
        for (size_t row = 0; row < parent; ++row) {
            int64_t code = codes[row];
            // Rows with a code out of range are not counted, yet still weigh in both totals below.
            if (flags[row] && code >= 0 && static_cast<size_t>(code) < distinct) ++subset_counts[code];
        }
        out[sample] = hellinger_of_counts(parent_counts, static_cast<double>(parent), subset_counts, child_total);
    }
}

}  // namespace kernels
}  // namespace zq
