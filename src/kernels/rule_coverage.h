// Row coverage of association rules over column buffers: each condition is an
// inclusive interval test on a float column or a membership test on a column
// of category codes; a rule covers a row when all its conditions hold there.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

// One condition of a rule over one column.
struct CoverageCondition {
    bool categorical = false;
    const double *values = nullptr;   // interval test: the column's values (NaN never holds)
    double lower = 0.0, upper = 0.0;  // interval test: inclusive bounds
    const int64_t *codes = nullptr;   // membership test: the column's category codes (-1: missing)
    std::vector<uint8_t> accepted;    // membership test: accepted[code] != 0 when the code is accepted
    bool accept_missing = false;      // membership test: whether code -1 (a missing value) is accepted
    const uint8_t *holds = nullptr;   // when set: the rows on which the condition holds, worked out beforehand
};

// A rule: its conditions, all of which must hold.
struct CoverageRule {
    std::vector<CoverageCondition> conditions;
};

// For every rule, the number of rows [0, rows) on which all its conditions
// hold (a rule without conditions covers every row). Rules are spread over up
// to `threads` worker threads; each rule is counted once.
void rule_coverage_counts(const std::vector<CoverageRule> &rules, size_t rows, int64_t *counts, unsigned threads);

// The number of rows [0, rows) on which at least one of the rules holds (no
// rule: none). Row blocks are spread over up to `threads` worker threads.
int64_t rule_union_count(const std::vector<CoverageRule> &rules, size_t rows, unsigned threads);

}  // namespace kernels
}  // namespace zq
