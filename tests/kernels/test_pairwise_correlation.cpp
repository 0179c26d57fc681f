// The pairwise correlation pass: coefficients worked out by hand, the states
// of columns it leaves to the caller, ties in ranks, and sums that do not
// depend on the number of threads.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.h"
#include "kernels/pairwise_correlation.h"
#include "kernels/parallel.h"

using namespace zq::kernels;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// Pairs holds the upper triangle row by row, and states has one entry per column. In the cases
// below, a NaN coefficient goes with a column whose state is not Regular.
struct Outcome {
    std::vector<double> pairs;
    std::vector<CorrelatedColumn> states;
};

// Needs at least one column, and columns of equal length, because the row count is read from the
// first. Six columns give 6 * 5 / 2 = 15 pairs.
Outcome correlate(const std::vector<std::vector<double>> &columns, bool spearman) {
    std::vector<const double *> pointers;
    for (const std::vector<double> &column : columns) pointers.push_back(column.data());
    Outcome outcome;
    outcome.pairs.resize(columns.size() * (columns.size() - 1) / 2);
    outcome.states.resize(columns.size());
    pairwise_correlation(pointers.data(), columns.size(), columns[0].size(), spearman, outcome.pairs.data(),
                         outcome.states.data());
    return outcome;
}

}  // namespace

TEST(pairwise_correlation_by_hand) {
    const std::vector<std::vector<double>> columns = {
        {1, 2, 3, 4, 5},             // x
        {2, 4, 6, 8, 11},            // y
        {5, 3, 4, 1, 2},             // z
        {7, 7, 7, 7, 7},             // constant
        {1, nan_value, 3, 4, 5},     // missing
        {1, 2, infinity, 4, 5},      // infinite
    };
    // pairs in order: (x,y) (x,z) (x,k) (x,m) (x,inf) (y,z) ...
    const Outcome pearson = correlate(columns, false);
    CHECK(pearson.states[0] == CorrelatedColumn::Regular && pearson.states[2] == CorrelatedColumn::Regular);
    CHECK(pearson.states[3] == CorrelatedColumn::Aside);
    CHECK(pearson.states[4] == CorrelatedColumn::Missing);
    CHECK(pearson.states[5] == CorrelatedColumn::Aside);
    // The deviations of x are -2 to 2 and the mean of y is 6.2, so the products sum to 22 and the
    // squares to 10 and 48.8, whose product is 488.
    CHECK_NEAR(pearson.pairs[0], 22.0 / std::sqrt(488.0), 1e-15);
    CHECK_NEAR(pearson.pairs[1], -0.8, 1e-15);
    CHECK(std::isnan(pearson.pairs[2]) && std::isnan(pearson.pairs[3]) && std::isnan(pearson.pairs[4]));

    const Outcome spearman = correlate(columns, true);
    CHECK(spearman.states[3] == CorrelatedColumn::Aside);
    CHECK(spearman.states[4] == CorrelatedColumn::Missing);
    CHECK(spearman.states[5] == CorrelatedColumn::Regular);  // an infinity is the largest rank
    // y rises strictly with x, so its ranks are 1 to 5 and the bend that kept Pearson below 1
    // disappears.
    CHECK_NEAR(spearman.pairs[0], 1.0, 1e-15);
    // z is a permutation of 1 to 5 and so equals its own ranks, which gives the same value as
    // Pearson.
    CHECK_NEAR(spearman.pairs[1], -0.8, 1e-15);
    // The last column ranks as 1, 2, 5, 3, 4. Its centred products with x sum to 4 + 1 + 0 + 0 + 2
    // = 7, over a norm of 10.
    CHECK_NEAR(spearman.pairs[4], 0.7, 1e-15);
    CHECK(std::isnan(spearman.pairs[3]));
}

TEST(pairwise_correlation_ranks_ties_by_their_mean_position) {
    // ranks 1.5 1.5 3.5 3.5 5 against 1 2 3 4 5: sum of centred products 9, norms sqrt(9) and sqrt(10)
    const Outcome outcome = correlate({{1, 1, 2, 2, 3}, {10, 20, 30, 40, 50}}, true);
    CHECK_NEAR(outcome.pairs[0], 9.0 / std::sqrt(90.0), 1e-15);
}

TEST(pairwise_correlation_nearly_constant_pearson_column_is_left_aside) {
    // Doubles near 1e9 are about 1.2e-7 apart, so the second value really differs, by some eight
    // steps. A plain test for equal values would not set this column aside.
    const Outcome outcome = correlate({{1e9, 1e9 + 1e-6, 1e9, 1e9}, {1, 2, 3, 4}}, false);
    CHECK(outcome.states[0] == CorrelatedColumn::Aside && std::isnan(outcome.pairs[0]));
}

TEST(pairwise_correlation_same_with_any_thread_count) {
    const size_t rows = 300000;
    std::vector<std::vector<double>> columns(5, std::vector<double>(rows));
    uint64_t state = 42;
    for (size_t i = 0; i < rows; ++i)
        for (size_t c = 0; c < columns.size(); ++c) {
            // A fixed seed and wrapping 64-bit arithmetic give the same data on every run.
            // Dropping 11 bits leaves 53, which a double holds exactly, and dividing by 2^53 puts
            // the noise in [0, 1).
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            double noise = static_cast<double>(state >> 11) / 9007199254740992.0;
            // Column 0 has to be filled first in each row, since the others are built from it.
            // They follow it more closely as c grows.
            columns[c][i] = c == 0 ? noise : columns[0][i] * static_cast<double>(c) + noise;
        }
    const Outcome many = correlate(columns, false);
    set_thread_limit(1);
    const Outcome one = correlate(columns, false);
    const Outcome ranked = correlate(columns, true);
    set_thread_limit(0);
    // Compared exactly, with no tolerance: floating-point sums depend on the order of addition, so
    // the grouping of rows must not vary with the thread count.
    CHECK(many.pairs == one.pairs);
    CHECK(correlate(columns, true).pairs == ranked.pairs);
    // two-pass reference in long double for the first pair
    long double mx = 0, my = 0;
    for (size_t i = 0; i < rows; ++i) mx += columns[0][i], my += columns[1][i];
    mx /= rows, my /= rows;
    long double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < rows; ++i) {
        long double dx = columns[0][i] - mx, dy = columns[1][i] - my;
        sxy += dx * dy, sxx += dx * dx, syy += dy * dy;
    }
    const double expected = static_cast<double>(sxy / std::sqrt(sxx * syy));
    // The tolerance is relative to the expected value, unlike the absolute 1e-15 of the five-row
    // cases, because rounding builds up over 300000 rows.
    CHECK_NEAR(many.pairs[0], expected, 1e-13 * std::fabs(expected));
}
