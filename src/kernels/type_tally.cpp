/*
 * Tallies keys in one pass into two parallel vectors, then picks the most frequent key by its
 * index in them. An index found by either function is valid for both vectors, which must grow
 * together.
 */
#include "kernels/type_tally.h"

namespace zq {
namespace kernels {

TypeTally tally_keys(const std::uintptr_t *keys, const std::uint8_t *skip, size_t size) {
    TypeTally tally;
    // A column holds few classes, so a linear search of the distinct keys,
    // starting from the last one matched, beats hashing.
    size_t last = 0;
    for (size_t position = 0; position < size; ++position) {
        if (skip && skip[position]) continue;
        std::uintptr_t key = keys[position];
        // Must precede the increment of total: a total above zero guarantees that distinct[0]
        // exists.
        if (tally.total > 0 && key != tally.distinct[0]) ++tally.differing_from_first;
        ++tally.total;
        if (!tally.distinct.empty() && tally.distinct[last] == key) {
            ++tally.counts[last];
            continue;
        }
        // The size stands for "not found", and is also the index a new key gets when appended.
        size_t found = tally.distinct.size();
        for (size_t index = 0; index < tally.distinct.size(); ++index)
            if (tally.distinct[index] == key) {
                found = index;
                break;
            }
        if (found == tally.distinct.size()) {
            tally.distinct.push_back(key);
            tally.counts.push_back(0);
        }
        ++tally.counts[found];
        last = found;
    }
    return tally;
}

std::ptrdiff_t dominant_key(const TypeTally &tally, bool &tied) {
    tied = false;
    std::ptrdiff_t best = -1;
    for (size_t index = 0; index < tally.counts.size(); ++index) {
        if (best < 0 || tally.counts[index] > tally.counts[(size_t)best]) {
            best = (std::ptrdiff_t)index;
            // A larger count cancels a tie among smaller ones: counts 2, 2, 3 give index 2,
            // untied, while 3, 3 give index 0, tied.
            tied = false;
        } else if (tally.counts[index] == tally.counts[(size_t)best]) {
            tied = true;
        }
    }
    return best;
}

}  // namespace kernels
}  // namespace zq
