// The ranks of numbers among their few distinct values: see value_ranks.h.
#include "kernels/value_ranks.h"

#include "kernels/float_bits.h"
#include "kernels/hash_mix.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace zq {
namespace kernels {

namespace {

// A value's bits with -0.0 read as 0.0, the one key of both.
uint64_t key_of(double value) { return bits_of(value + 0.0); }

// An open-addressing set of at most `most` keys (and the code of each,
// once numbered); a key beyond them overflows it.
class KeySet {
public:
    explicit KeySet(int64_t most) : most_((size_t)most) {
        size_t slots = 16;
        while (slots < most_ * 2 + 2) slots *= 2;
        keys_.assign(slots, 0);
        used_.assign(slots, 0);
        codes_.assign(slots, -1);
    }
    // false when the key would be one more than `most`
    bool add(uint64_t key) {
        size_t slot = find(key);
        if (used_[slot]) return true;
        if (listed_.size() >= most_) return false;
        used_[slot] = 1;
        keys_[slot] = key;
        listed_.push_back(key);
        return true;
    }
    void number(uint64_t key, int32_t code) { codes_[find(key)] = code; }
    int32_t code(uint64_t key) const { return codes_[find(key)]; }
    const std::vector<uint64_t> &listed() const { return listed_; }

private:
    size_t find(uint64_t key) const {
        const size_t mask = keys_.size() - 1;
        size_t slot = (size_t)mix64(key) & mask;
        while (used_[slot] && keys_[slot] != key) slot = (slot + 1) & mask;
        return slot;
    }
    size_t most_;
    std::vector<uint64_t> keys_;
    std::vector<char> used_;
    std::vector<int32_t> codes_;
    std::vector<uint64_t> listed_;
};

constexpr int64_t kRowsPerPart = int64_t(1) << 16;

}  // namespace

bool distinct_value_ranks(const double *first, int64_t first_rows, const double *second, int64_t second_rows,
                          int64_t most, int32_t *first_codes, int32_t *second_codes, int64_t &count) {
    const int64_t rows = first_rows + second_rows;
    auto value_at = [&](int64_t row) { return row < first_rows ? first[row] : second[row - first_rows]; };
    const size_t parts = (size_t)((rows + kRowsPerPart - 1) / kRowsPerPart);
    // each part's distinct keys, found apart; one part over `most` ends the search
    std::vector<std::vector<uint64_t>> found(parts);
    std::atomic<bool> over(false);
    parallel_for(parts, [&](size_t part) {
        if (over.load(std::memory_order_relaxed)) return;
        KeySet keys(most);
        const int64_t end = std::min(rows, (int64_t)(part + 1) * kRowsPerPart);
        for (int64_t row = (int64_t)part * kRowsPerPart; row < end; ++row)
            if (!keys.add(key_of(value_at(row)))) {
                over.store(true, std::memory_order_relaxed);
                return;
            }
        found[part] = keys.listed();
    });
    if (over.load()) return false;
    KeySet all(most);
    for (const std::vector<uint64_t> &keys : found)
        for (uint64_t key : keys)
            if (!all.add(key)) return false;
    std::vector<double> ascending;
    ascending.reserve(all.listed().size());
    for (uint64_t key : all.listed()) ascending.push_back(double_of(key));
    std::sort(ascending.begin(), ascending.end());
    for (size_t rank = 0; rank < ascending.size(); ++rank) all.number(key_of(ascending[rank]), (int32_t)rank);
    parallel_for(parts, [&](size_t part) {
        const int64_t end = std::min(rows, (int64_t)(part + 1) * kRowsPerPart);
        for (int64_t row = (int64_t)part * kRowsPerPart; row < end; ++row) {
            const int32_t code = all.code(key_of(value_at(row)));
            if (row < first_rows)
                first_codes[row] = code;
            else
                second_codes[row - first_rows] = code;
        }
    });
    count = (int64_t)ascending.size();
    return true;
}

}  // namespace kernels
}  // namespace zq
