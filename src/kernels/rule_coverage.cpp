#include "kernels/rule_coverage.h"

#include <algorithm>
#include <thread>

namespace zq {
namespace kernels {

namespace {

// Rows [begin, end) in blocks, so the running mask of a rule stays in cache.
constexpr size_t kBlock = 4096;

bool condition_holds(const CoverageCondition &condition, size_t row) {
    if (condition.categorical) {
        int64_t code = condition.codes[row];
        if (code < 0) return condition.accept_missing;
        return static_cast<size_t>(code) < condition.accepted.size() && condition.accepted[code] != 0;
    }
    double value = condition.values[row];
    return value >= condition.lower && value <= condition.upper;
}

int64_t count_rule(const CoverageRule &rule, size_t rows) {
    if (rule.conditions.empty()) return static_cast<int64_t>(rows);
    int64_t count = 0;
    uint8_t mask[kBlock];
    for (size_t begin = 0; begin < rows; begin += kBlock) {
        size_t length = std::min(kBlock, rows - begin);
        const CoverageCondition &first = rule.conditions[0];
        for (size_t offset = 0; offset < length; ++offset) mask[offset] = condition_holds(first, begin + offset);
        for (size_t index = 1; index < rule.conditions.size(); ++index) {
            const CoverageCondition &condition = rule.conditions[index];
            for (size_t offset = 0; offset < length; ++offset)
                mask[offset] &= static_cast<uint8_t>(condition_holds(condition, begin + offset));
        }
        for (size_t offset = 0; offset < length; ++offset) count += mask[offset];
    }
    return count;
}

}  // namespace

void rule_coverage_counts(const std::vector<CoverageRule> &rules, size_t rows, int64_t *counts, unsigned threads) {
    size_t workers = std::max<size_t>(1, std::min<size_t>(threads, rules.size()));
    if (workers == 1) {
        for (size_t index = 0; index < rules.size(); ++index) counts[index] = count_rule(rules[index], rows);
        return;
    }
    auto count_share = [&](size_t worker) {
        for (size_t index = worker; index < rules.size(); index += workers)
            counts[index] = count_rule(rules[index], rows);
    };
    std::vector<std::thread> pool;
    size_t started = 0;
    try {
        for (; started < workers; ++started) pool.emplace_back(count_share, started);
    } catch (...) {
        // No thread to be had: the calling thread counts the shares left over.
    }
    for (size_t worker = started; worker < workers; ++worker) count_share(worker);
    for (std::thread &thread : pool) thread.join();
}

}  // namespace kernels
}  // namespace zq
