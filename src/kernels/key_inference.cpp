/*
 * Turns integer values into dense codes, counts how often each key occurs with each linked code,
 * and picks the class with the higher log score for each key. count_linked_per_key builds the
 * KeyedCounts that first_missing_code and classify_keys then read with the same start and pairs
 * bounds. classify_keys does not check that a value has a likelihood, so that question has to be
 * put to first_missing_code beforehand. Nothing is kept between calls.
 */
#include "kernels/key_inference.h"

#include <algorithm>
#include <numeric>

namespace zq {
namespace kernels {

namespace {
bool within(int64_t code, size_t count) { return code >= 0 && static_cast<size_t>(code) < count; }

// Slots are picked from the low bits alone, so the shifts bring the high bits down; without them,
// values that are multiples of the table size would all land in one slot.
uint64_t mixed(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// Codes in order of first appearance: a table indexed by value when the
// values span a range of at most a few times their number, else an
// open-addressing table.
void first_appearance_codes(const int64_t *values, int64_t step, size_t count, int64_t *codes,
                            std::vector<int64_t> &distinct) {
    // The size of `distinct` is the next free code, so it has to start empty.
    distinct.clear();
    if (count == 0) return;
    int64_t low = values[0], high = values[0];
    for (size_t i = 1; i < count; ++i) {
        int64_t value = values[(int64_t)i * step];
        low = std::min(low, value);
        high = std::max(high, value);
    }
    // Subtracting as unsigned keeps the span exact even from INT64_MIN to INT64_MAX, where a
    // signed difference would overflow.
    const uint64_t span = (uint64_t)high - (uint64_t)low;
    // With 100 values the limit is 1424, so values from 5 to 1000 (span 995) take a direct table
    // of 996 entries.
    if (span < 4 * (uint64_t)count + 1024) {
        std::vector<int64_t> code_of(span + 1, -1);
        for (size_t i = 0; i < count; ++i) {
            int64_t value = values[(int64_t)i * step];
            // A reference, so that setting the code below also fills the table. Values 7, 3, 7 get
            // codes 0, 1, 0, and `distinct` becomes 7, 3.
            int64_t &code = code_of[(uint64_t)value - (uint64_t)low];
            if (code < 0) {
                code = (int64_t)distinct.size();
                distinct.push_back(value);
            }
            codes[i] = code;
        }
        return;
    }
    // A power of two, so that the mask can replace a modulo, and at least twice the count, so that
    // empty slots remain and every probe ends. 600 values give 2048 slots.
    size_t capacity = 1024;
    while (capacity < 2 * count) capacity *= 2;
    std::vector<int64_t> slots(capacity, -1);
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < count; ++i) {
        int64_t value = values[(int64_t)i * step];
        size_t slot = (size_t)mixed((uint64_t)value) & mask;
        while (slots[slot] >= 0 && distinct[(size_t)slots[slot]] != value) slot = (slot + 1) & mask;
        // The probe stopped either at this value's slot or at an empty one, which means the value
        // is new.
        if (slots[slot] < 0) {
            slots[slot] = (int64_t)distinct.size();
            distinct.push_back(value);
        }
        codes[i] = slots[slot];
    }
}
}  // namespace

void integer_codes(const int64_t *values, int64_t step, size_t count, bool ascending, int64_t *codes,
                   std::vector<int64_t> &distinct) {
    first_appearance_codes(values, step, count, codes, distinct);
    if (!ascending) return;
    // For distinct values 7, 3, 5, `order` becomes 1, 2, 0, its inverse `rank` becomes 2, 0, 1,
    // and `sorted` becomes 3, 5, 7.
    std::vector<int64_t> order(distinct.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return distinct[(size_t)a] < distinct[(size_t)b]; });
    std::vector<int64_t> rank(distinct.size()), sorted(distinct.size());
    for (size_t position = 0; position < order.size(); ++position) {
        rank[(size_t)order[position]] = (int64_t)position;
        sorted[position] = distinct[(size_t)order[position]];
    }
    for (size_t i = 0; i < count; ++i) codes[i] = rank[(size_t)codes[i]];
    distinct.swap(sorted);
}

KeyedCounts count_linked_per_key(const int64_t *keys, const int64_t *linked, size_t rows, size_t key_count,
                                 size_t linked_count) {
    KeyedCounts result;
    // Each key is counted one place up, so that the running sum leaves its first position in
    // start[key]. Keys 0, 2, 2 with three keys give 0, 1, 0, 2 and then 0, 1, 1, 3; key 1 is
    // empty.
    result.start.assign(key_count + 1, 0);
    result.pairs.assign(key_count, 0);
    for (size_t row = 0; row < rows; ++row)
        if (within(keys[row], key_count) && within(linked[row], linked_count)) ++result.start[keys[row] + 1];
    for (size_t key = 0; key < key_count; ++key) result.start[key + 1] += result.start[key];
    size_t placed_rows = static_cast<size_t>(result.start[key_count]);
    // Sized by accepted rows, the most pairs there can be. Repeated codes leave unused zeros at
    // the end of a key's stretch, so readers must stop at start + pairs, not at the next start.
    result.codes.assign(placed_rows, 0);
    result.counts.assign(placed_rows, 0);
    // the rows of each key together, in input order (a stable counting sort)
    std::vector<int64_t> next(result.start.begin(), result.start.end() - 1), grouped(placed_rows);
    // The test must match the one in the sizing pass, or rows would spill into the next key's
    // stretch.
    for (size_t row = 0; row < rows; ++row)
        if (within(keys[row], key_count) && within(linked[row], linked_count)) grouped[next[keys[row]]++] = static_cast<int64_t>(row);
    // the slot a linked code has in the key being counted; `owner` says which
    // key last used the code, so nothing is cleared between keys
    std::vector<int64_t> slot(linked_count, 0), owner(linked_count, -1);
    for (size_t key = 0; key < key_count; ++key)
        for (int64_t position = result.start[key]; position < result.start[key + 1]; ++position) {
            int64_t code = linked[grouped[position]];
            if (owner[code] != static_cast<int64_t>(key)) {
                owner[code] = static_cast<int64_t>(key);
                // A key starting at 4 with linked codes 9, 5, 9 puts 9 in slot 4 and 5 in slot 5,
                // with counts 2 and 1 and two pairs.
                slot[code] = result.start[key] + result.pairs[key]++;
                result.codes[slot[code]] = code;
            }
            ++result.counts[slot[code]];
        }
    return result;
}

int64_t first_missing_code(const KeyedCounts &counts, const std::vector<int64_t> &value_of_code,
                           const std::vector<uint8_t> &has_likelihood) {
    for (size_t key = 0; key < counts.pairs.size(); ++key)
        for (int64_t pair = counts.start[key]; pair < counts.start[key] + counts.pairs[key]; ++pair) {
            // Codes and value ids index the vectors unchecked, so value_of_code must cover every
            // linked code.
            int64_t code = counts.codes[pair];
            if (!has_likelihood[value_of_code[code]]) return code;
        }
    return -1;
}

std::vector<uint8_t> classify_keys(const KeyedCounts &counts, const std::vector<int64_t> &value_of_code, size_t value_count,
                                   const double *log0, const double *log1, double log_prior0, double log_prior1) {
    size_t key_count = counts.pairs.size();
    std::vector<uint8_t> classes(key_count, 0);
    // Marking a value with the key that last used it avoids clearing both tables for each key; -1
    // matches no key.
    std::vector<int64_t> owner(value_count, -1), place(value_count, 0);
    std::vector<int64_t> order, amounts;
    for (size_t key = 0; key < key_count; ++key) {
        order.clear();
        amounts.clear();
        for (int64_t pair = counts.start[key]; pair < counts.start[key] + counts.pairs[key]; ++pair) {
            int64_t value = value_of_code[counts.codes[pair]];
            if (owner[value] != static_cast<int64_t>(key)) {
                owner[value] = static_cast<int64_t>(key);
                place[value] = static_cast<int64_t>(order.size());
                order.push_back(value);
                amounts.push_back(counts.counts[pair]);
            } else {
                amounts[place[value]] = counts.counts[pair];
            }
        }
        // A key without pairs is decided by the priors alone.
        double score0 = log_prior0, score1 = log_prior1;
        for (size_t position = 0; position < order.size(); ++position) {
            double amount = static_cast<double>(amounts[position]);
            score0 += log0[order[position]] * amount;
            score1 += log1[order[position]] * amount;
        }
        // A tie gives class 0, also when both scores are minus infinity.
        classes[key] = score0 >= score1 ? 0 : 1;
    }
    return classes;
}

}  // namespace kernels
}  // namespace zq
