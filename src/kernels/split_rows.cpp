#include "kernels/split_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/parallel.h"

namespace zq::kernels {

namespace {

// Whether `row` passes the test; a NaN value seen sets `missing`.
inline bool passes(const SplitTest &test, int64_t row, bool &missing) {
    if (test.codes) return (test.codes[row] == test.code) == test.equal;
    const double value = test.values[row];
    missing = missing || std::isnan(value);
    return test.at_most ? value <= test.bound : value > test.bound;
}

// Rows a part of the passes over a node's rows holds: at 10^6 rows a node's
// children were a tenth of its search on one core.
constexpr int64_t kRowsPerPart = int64_t(1) << 16;

// body(begin, end, sides) over parts of [0, count), each part's figures
// summed into the result.
template <class Body>
SplitSides in_parts(int64_t count, Body &&body) {
    const size_t parts = (size_t)std::max<int64_t>(1, (count + kRowsPerPart - 1) / kRowsPerPart);
    std::vector<SplitSides> each(parts);
    parallel_for(parts, [&](size_t part) {
        const int64_t begin = (int64_t)part * kRowsPerPart, end = std::min(count, begin + kRowsPerPart);
        body(begin, end, each[part]);
    });
    SplitSides sides;
    for (const SplitSides &part : each) {
        sides.passing += part.passing;
        sides.failing += part.failing;
        sides.opposite_exact = sides.opposite_exact && part.opposite_exact;
    }
    return sides;
}

}  // namespace

void child_flags(const bool *parent, size_t rows, const SplitTest &test, bool *child) {
    if (test.codes) {
        const int32_t *codes = test.codes, code = test.code;
        const bool equal = test.equal;
        for (size_t row = 0; row < rows; ++row) child[row] = parent[row] && ((codes[row] == code) == equal);
        return;
    }
    const double *values = test.values, bound = test.bound;
    if (test.at_most) {
        for (size_t row = 0; row < rows; ++row) child[row] = parent[row] && values[row] <= bound;
    } else {
        for (size_t row = 0; row < rows; ++row) child[row] = parent[row] && values[row] > bound;
    }
}

SplitSides split_flags(const bool *parent, size_t rows, const SplitTest &test, bool *passing, bool *failing) {
    // each part counts its parent's rows that pass and fail, and whether it
    // met a NaN among them
    SplitSides sides = in_parts((int64_t)rows, [&](int64_t begin, int64_t end, SplitSides &part) {
        int64_t passed = 0, selected = 0;
        bool missing = false;
        for (int64_t row = begin; row < end; ++row) {
            const bool in = parent[row];
            // a NaN counts as missing only among the parent's rows
            bool seen = false;
            const bool pass = passes(test, row, seen);
            missing = missing || (in && seen);
            passing[row] = in && pass;
            failing[row] = in && !pass;
            passed += in && pass;
            selected += in;
        }
        part.passing = passed;
        part.failing = selected - passed;
        part.opposite_exact = !missing;
    });
    return sides;
}

SplitSides split_listed_flags(const int64_t *listed, int64_t count, const SplitTest &test, bool *passing,
                              bool *failing) {
    return in_parts(count, [&](int64_t begin, int64_t end, SplitSides &part) {
        int64_t passed = 0;
        bool missing = false;
        for (int64_t i = begin; i < end; ++i) {
            const int64_t row = listed[i];
            const bool pass = passes(test, row, missing);
            passing[row] = pass;
            failing[row] = !pass;
            passed += pass;
        }
        part.passing = passed;
        part.failing = (end - begin) - passed;
        part.opposite_exact = !missing;
    });
}

void listed_child_flags(const int64_t *listed, int64_t count, const SplitTest &test, bool *child) {
    for (int64_t i = 0; i < count; ++i) {
        bool missing = false;
        child[listed[i]] = passes(test, listed[i], missing);
    }
}

bool finite_values_below(const double *values, size_t rows, double magnitude) {
    for (size_t row = 0; row < rows; ++row)
        if (std::isfinite(values[row]) && std::fabs(values[row]) >= magnitude) return false;
    return true;
}

bool all_flags_set(const uint8_t *flags, int64_t rows) {
    return rows <= 0 || std::memchr(flags, 0, (size_t)rows) == nullptr;
}

bool codes_all_present(const int32_t *codes, size_t rows) {
    for (size_t row = 0; row < rows; ++row)
        if (codes[row] < 0) return false;
    return true;
}

}  // namespace zq::kernels
