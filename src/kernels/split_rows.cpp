#include "kernels/split_rows.h"

#include <cmath>
#include <cstring>

namespace zq::kernels {

namespace {

// Whether `row` passes the test; a NaN value seen sets `missing`.
inline bool passes(const SplitTest &test, int64_t row, bool &missing) {
    if (test.codes) return (test.codes[row] == test.code) == test.equal;
    const double value = test.values[row];
    missing = missing || std::isnan(value);
    return test.at_most ? value <= test.bound : value > test.bound;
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
    SplitSides sides;
    int64_t passed = 0, selected = 0;
    bool missing = false;
    for (size_t row = 0; row < rows; ++row) {
        const bool in = parent[row];
        // a NaN counts as missing only among the parent's rows
        bool seen = false;
        const bool pass = passes(test, static_cast<int64_t>(row), seen);
        missing = missing || (in && seen);
        passing[row] = in && pass;
        failing[row] = in && !pass;
        passed += in && pass;
        selected += in;
    }
    sides.passing = passed;
    sides.failing = selected - passed;
    sides.opposite_exact = !missing;
    return sides;
}

SplitSides split_listed_flags(const int64_t *listed, int64_t count, const SplitTest &test, bool *passing,
                              bool *failing) {
    SplitSides sides;
    int64_t passed = 0;
    bool missing = false;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t row = listed[i];
        const bool pass = passes(test, row, missing);
        passing[row] = pass;
        failing[row] = !pass;
        passed += pass;
    }
    sides.passing = passed;
    sides.failing = count - passed;
    sides.opposite_exact = !missing;
    return sides;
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
