// Grouping rows by key and counting each key's linked values, then the
// two-class log-score comparison of every key (protected-attribute
// inference). Keys and linked values arrive as integer codes.
//
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

// Codes of integer values (a strided buffer, step in items): equal values
// share a code, and the codes number the distinct values in ascending order
// (`ascending`) or in order of first appearance. `distinct` receives the
// distinct values in code order.
void integer_codes(const int64_t *values, int64_t step, size_t count, bool ascending, int64_t *codes,
                   std::vector<int64_t> &distinct);

// Each key's distinct linked codes with their counts, in the order of their
// first appearance among the key's rows (rows taken in input order). Key k's
// pairs are codes/counts[start[k] .. start[k] + pairs[k]).
struct KeyedCounts {
    std::vector<int64_t> start, pairs, codes, counts;
};

// One pass to size the keys, one to group the rows by key, one to count: O(rows).
// Codes outside [0, key_count) or [0, linked_count) are skipped.
KeyedCounts count_linked_per_key(const int64_t *keys, const int64_t *linked, size_t rows, size_t key_count,
                                 size_t linked_count);

// The first (key, pair) whose linked code maps to a value without a
// likelihood, in key order then pair order: its linked code, or -1.
int64_t first_missing_code(const KeyedCounts &counts, const std::vector<int64_t> &value_of_code,
                           const std::vector<uint8_t> &has_likelihood);

// The class of every key: 0 when prior0 + sum(n * log0) >= prior1 + sum(n *
// log1), else 1. Linked codes map to value ids (`value_of_code`); two codes
// of one value replace each other's count in the value's first place, and the
// sums run in that order.
std::vector<uint8_t> classify_keys(const KeyedCounts &counts, const std::vector<int64_t> &value_of_code, size_t value_count,
                                   const double *log0, const double *log1, double log_prior0, double log_prior1);

}  // namespace kernels
}  // namespace zq
