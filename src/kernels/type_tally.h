// Tally of the classes of a column's values: which classes occur, in order of
// first appearance, how often each occurs, and how many values differ from
// the class of the first value. The caller reads one key per value (the
// address of the value's class) while it holds the values; the tally itself
// touches no interpreter object.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

struct TypeTally {
    std::vector<std::uintptr_t> distinct;  // keys in order of first appearance
    std::vector<std::int64_t> counts;      // occurrences of each distinct key
    std::int64_t total = 0;                // keys tallied (skipped ones excluded)
    std::int64_t differing_from_first = 0; // keys unlike the first tallied key
};

// Tallies keys[0, size), skipping position i when skip is given and skip[i]
// is non-zero (a missing value).
TypeTally tally_keys(const std::uintptr_t *keys, const std::uint8_t *skip, size_t size);

// Index into `distinct` of the largest count; `tied` tells whether another
// key has the same count. -1 for an empty tally.
std::ptrdiff_t dominant_key(const TypeTally &tally, bool &tied);

}  // namespace kernels
}  // namespace zq
