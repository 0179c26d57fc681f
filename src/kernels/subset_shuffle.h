// Hellinger distances between value counts, and null distributions of the
// distance between a collection and random subsets of it, drawn by the same
// in-place shuffles NumPy's legacy generator makes (Fisher-Yates from the
// end, each index drawn by rejection from the smallest covering bit mask).
//
// Values arrive as integer codes 0..k-1 (one code per distinct value).
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

// A bit generator's raw outputs: the state and its two draw functions.
struct RawDraws {
    void *state = nullptr;
    uint64_t (*next_uint64)(void *) = nullptr;
    uint32_t (*next_uint32)(void *) = nullptr;
};

// A uniform integer in [0, max], drawn as NumPy's legacy generator draws it.
uint64_t random_interval(const RawDraws &draws, uint64_t max);

// Shuffles `flags` in place, drawing what NumPy's shuffle of a sequence of
// that length draws.
void shuffle_in_place(std::vector<uint8_t> &flags, const RawDraws &draws);

// Occurrences of each code 0..k-1 among `codes`.
std::vector<int64_t> code_counts(const int64_t *codes, size_t count, size_t distinct);

// Hellinger distance between the shares of two count vectors over the same
// codes (totals `first_total` and `second_total`), divided by sqrt(2); codes
// are summed in ascending order.
double hellinger_of_counts(const std::vector<int64_t> &first, double first_total, const std::vector<int64_t> &second,
                           double second_total);

// `samples` distances between the parent collection (codes 0..k-1) and the
// subset its shuffled flags select; `flags` holds `child` ones followed by
// zeros at first and carries the order from one shuffle to the next.
void subset_null_distances(const int64_t *codes, size_t parent, size_t distinct, std::vector<uint8_t> &flags,
                           size_t samples, const RawDraws &draws, double *out);

}  // namespace kernels
}  // namespace zq
