#include "kernels/key_inference.h"

namespace zq {
namespace kernels {

namespace {
bool within(int64_t code, size_t count) { return code >= 0 && static_cast<size_t>(code) < count; }
}  // namespace

KeyedCounts count_linked_per_key(const int64_t *keys, const int64_t *linked, size_t rows, size_t key_count,
                                 size_t linked_count) {
    KeyedCounts result;
    result.start.assign(key_count + 1, 0);
    result.pairs.assign(key_count, 0);
    for (size_t row = 0; row < rows; ++row)
        if (within(keys[row], key_count) && within(linked[row], linked_count)) ++result.start[keys[row] + 1];
    for (size_t key = 0; key < key_count; ++key) result.start[key + 1] += result.start[key];
    size_t placed_rows = static_cast<size_t>(result.start[key_count]);
    result.codes.assign(placed_rows, 0);
    result.counts.assign(placed_rows, 0);
    // the rows of each key together, in input order (a stable counting sort)
    std::vector<int64_t> next(result.start.begin(), result.start.end() - 1), grouped(placed_rows);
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
            int64_t code = counts.codes[pair];
            if (!has_likelihood[value_of_code[code]]) return code;
        }
    return -1;
}

std::vector<uint8_t> classify_keys(const KeyedCounts &counts, const std::vector<int64_t> &value_of_code, size_t value_count,
                                   const double *log0, const double *log1, double log_prior0, double log_prior1) {
    size_t key_count = counts.pairs.size();
    std::vector<uint8_t> classes(key_count, 0);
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
        double score0 = log_prior0, score1 = log_prior1;
        for (size_t position = 0; position < order.size(); ++position) {
            double amount = static_cast<double>(amounts[position]);
            score0 += log0[order[position]] * amount;
            score1 += log1[order[position]] * amount;
        }
        classes[key] = score0 >= score1 ? 0 : 1;
    }
    return classes;
}

}  // namespace kernels
}  // namespace zq
