// The rows of a node's children: flags over all the rows of a sample, from
// the parent's flags and a split's test of one prepared column (the codes of
// a categorical column, or the float form of a numeric one).
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::kernels {

// `== code` (`equal`) or `!= code` over codes, else `<= bound` (`at_most`)
// or `> bound` over values; a NaN value passes neither numeric test.
struct SplitTest {
    const int32_t *codes = nullptr;
    int32_t code = 0;
    bool equal = true;
    const double *values = nullptr;
    double bound = 0.0;
    bool at_most = true;
};

// The flags of the child whose rows are the parent's that pass `test`.
void child_flags(const bool *parent, size_t rows, const SplitTest &test, bool *child);

// One pass over the rows: `passing`, the parent's rows that pass `test`,
// and `failing`, its other rows, with their numbers; `failing` is the
// child of the opposite test (`!=` of `==`, `>` of `<=`) unless a parent's
// row holds NaN, which passes neither numeric test (`opposite_exact` false).
struct SplitSides {
    int64_t passing = 0, failing = 0;
    bool opposite_exact = true;
};
SplitSides split_flags(const bool *parent, size_t rows, const SplitTest &test, bool *passing, bool *failing);

// split_flags over the listed rows only (`count` positions, ascending), the
// flags of the other rows left as they are (cleared by the caller).
SplitSides split_listed_flags(const int64_t *listed, int64_t count, const SplitTest &test, bool *passing,
                              bool *failing);

// child_flags over the listed rows only, the other rows' flags left as they are.
void listed_child_flags(const int64_t *listed, int64_t count, const SplitTest &test, bool *child);

// Whether every finite value lies below `magnitude` in absolute value.
bool finite_values_below(const double *values, size_t rows, double magnitude);

// Whether every one of `rows` flags is set.
bool all_flags_set(const uint8_t *flags, int64_t rows);

// Whether no code is negative.
bool codes_all_present(const int32_t *codes, size_t rows);

}  // namespace zq::kernels
