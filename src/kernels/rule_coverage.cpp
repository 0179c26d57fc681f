/*
 * Counts covered rows by turning rules into 0/1 byte masks, one block of rows at a time, and
 * summing the bytes. rule_coverage_counts makes one task per rule and walks all blocks inside it;
 * rule_union_count makes one task per block and ORs the masks of all rules before summing, so a
 * row covered twice counts once. Each task writes only its own output slot and keeps its masks on
 * its own stack, so the tasks need no locking.
 */
#include "kernels/rule_coverage.h"

#include "kernels/parallel.h"

#include <algorithm>

namespace zq {
namespace kernels {

namespace {

// Rows [begin, end) in blocks, so the running mask of a rule stays in cache.
constexpr size_t kBlock = 4096;

// A precomputed holds array overrides both tests; otherwise categorical picks the test, so only
// the chosen source's pointer is read.
bool condition_holds(const CoverageCondition &condition, size_t row) {
    if (condition.holds != nullptr) return condition.holds[row] != 0;
    if (condition.categorical) {
        int64_t code = condition.codes[row];
        if (code < 0) return condition.accept_missing;
        // The size check comes first: with three accepted entries, code 5 is refused without a
        // lookup.
        return static_cast<size_t>(code) < condition.accepted.size() && condition.accepted[code] != 0;
    }
    double value = condition.values[row];
    // Both comparisons are false for NaN, even with infinite bounds.
    return value >= condition.lower && value <= condition.upper;
}

// mask[0, length) = whether the rule holds on rows begin, begin + 1, ...
void rule_mask(const CoverageRule &rule, size_t begin, size_t length, uint8_t *mask) {
    if (rule.conditions.empty()) {
        std::fill(mask, mask + length, uint8_t{1});
        return;
    }
    const CoverageCondition &first = rule.conditions[0];
    // The first condition assigns instead of ANDing, because the caller's mask is uninitialised or
    // still holds the previous block.
    for (size_t offset = 0; offset < length; ++offset) mask[offset] = condition_holds(first, begin + offset);
    for (size_t index = 1; index < rule.conditions.size(); ++index) {
        const CoverageCondition &condition = rule.conditions[index];
        for (size_t offset = 0; offset < length; ++offset)
            mask[offset] &= static_cast<uint8_t>(condition_holds(condition, begin + offset));
    }
}

int64_t count_rule(const CoverageRule &rule, size_t rows) {
    if (rule.conditions.empty()) return static_cast<int64_t>(rows);
    int64_t count = 0;
    uint8_t mask[kBlock];
    for (size_t begin = 0; begin < rows; begin += kBlock) {
        size_t length = std::min(kBlock, rows - begin);
        rule_mask(rule, begin, length, mask);
        for (size_t offset = 0; offset < length; ++offset) count += mask[offset];
    }
    return count;
}

// Rows of the block [begin, begin + length) on which some rule holds.
int64_t count_union_block(const std::vector<CoverageRule> &rules, size_t begin, size_t length) {
    uint8_t covered[kBlock] = {0};
    uint8_t mask[kBlock];
    for (const CoverageRule &rule : rules) {
        rule_mask(rule, begin, length, mask);
        for (size_t offset = 0; offset < length; ++offset) covered[offset] |= mask[offset];
    }
    int64_t count = 0;
    for (size_t offset = 0; offset < length; ++offset) count += covered[offset];
    return count;
}

}  // namespace

void rule_coverage_counts(const std::vector<CoverageRule> &rules, size_t rows, int64_t *counts, unsigned threads) {
    parallel_for(rules.size(), [&](size_t index) { counts[index] = count_rule(rules[index], rows); }, threads);
}

int64_t rule_union_count(const std::vector<CoverageRule> &rules, size_t rows, unsigned threads) {
    if (rules.empty() || rows == 0) return 0;
    // Rounded up: 4097 rows give two blocks, the second of length 1.
    size_t blocks = (rows + kBlock - 1) / kBlock;
    std::vector<int64_t> partial(blocks, 0);
    parallel_for(blocks, [&](size_t block) {
        size_t begin = block * kBlock;
        partial[block] = count_union_block(rules, begin, std::min(kBlock, rows - begin));
    }, threads);
    int64_t total = 0;
    for (int64_t count : partial) total += count;
    return total;
}

}  // namespace kernels
}  // namespace zq
