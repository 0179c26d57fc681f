#include "kernels/subset_shuffle.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zq {
namespace kernels {

uint64_t random_interval(const RawDraws &draws, uint64_t max) {
    if (max == 0) return 0;
    uint64_t mask = max;
    // the smallest mask of low bits that covers max
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    uint64_t value;
    if (max <= 0xffffffffULL) {
        while ((value = (draws.next_uint32(draws.state) & mask)) > max) {
        }
    } else {
        while ((value = (draws.next_uint64(draws.state) & mask)) > max) {
        }
    }
    return value;
}

void shuffle_in_place(std::vector<uint8_t> &flags, const RawDraws &draws) {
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

namespace {

// The null distances with each row's count slot held in `Slot`: a byte for
// a few distinct values keeps the randomly visited slots in cache.
template <class Slot>
void null_distances_with(const int64_t *codes, size_t parent, size_t distinct, std::vector<uint8_t> &flags, size_t samples,
                         const RawDraws &draws, double *out) {
    std::vector<int64_t> parent_counts = code_counts(codes, parent, distinct);
    // the subset's counts follow the shuffle swap by swap, so no pass over
    // the rows is needed after it: a swap of two different flags moves one
    // row into the subset and one out of it. Codes out of range count in a
    // spare last slot, which the distance leaves out.
    std::vector<Slot> slot(parent);
    std::vector<int64_t> subset_counts(distinct + 1, 0);
    double child_total = 0;
    for (size_t row = 0; row < parent; ++row) {
        bool valid = codes[row] >= 0 && static_cast<size_t>(codes[row]) < distinct;
        slot[row] = static_cast<Slot>(valid ? static_cast<size_t>(codes[row]) : distinct);
        child_total += flags[row];
        subset_counts[slot[row]] += flags[row];
    }
    std::vector<int64_t> counted(distinct);
    for (size_t sample = 0; sample < samples; ++sample) {
        for (size_t position = flags.size(); position-- > 1;) {
            size_t other = static_cast<size_t>(random_interval(draws, position));
            uint8_t moved = flags[other], kept = flags[position];
            int64_t change = static_cast<int64_t>(moved) - static_cast<int64_t>(kept);
            subset_counts[slot[position]] += change;
            subset_counts[slot[other]] -= change;
            flags[position] = moved;
            flags[other] = kept;
        }
        std::copy(subset_counts.begin(), subset_counts.end() - 1, counted.begin());
        out[sample] = hellinger_of_counts(parent_counts, static_cast<double>(parent), counted, child_total);
    }
}

}  // namespace

void subset_null_distances(const int64_t *codes, size_t parent, size_t distinct, std::vector<uint8_t> &flags,
                           size_t samples, const RawDraws &draws, double *out) {
    if (distinct < 0xff)
        null_distances_with<uint8_t>(codes, parent, distinct, flags, samples, draws, out);
    else if (distinct < 0xffffffffULL)
        null_distances_with<uint32_t>(codes, parent, distinct, flags, samples, draws, out);
    else
        null_distances_with<uint64_t>(codes, parent, distinct, flags, samples, draws, out);
}

}  // namespace kernels
}  // namespace zq
