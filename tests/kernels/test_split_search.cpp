// The segment trees' split search: NumPy's linear quantiles, the accuracy
// score of a split, and the one-pass scoring of every candidate of a column
// (continuous and categorical) against a direct count per candidate.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "kernels/split_search.h"

using namespace zq::kernels;

namespace {

// The accuracy score of the rows `value <= bound` of the node, counted row by row.
bool direct_continuous_score(const std::vector<double> &values, const std::vector<uint8_t> &hits,
                             const std::vector<uint8_t> &mask, double bound, const SplitRule &rule, double &score) {
    int64_t left = 0, left_hits = 0, node = 0, node_hits = 0;
    for (size_t row = 0; row < values.size(); ++row) {
        if (!mask[row]) continue;
        ++node;
        node_hits += hits[row];
        if (!std::isnan(values[row]) && values[row] <= bound) {
            ++left;
            left_hits += hits[row];
        }
    }
    return accuracy_split_score(left, left_hits, node, node_hits, rule, score);
}

}  // namespace

TEST(linear_quantiles_equal_numpys_and_drop_repeats) {
    // numpy.quantile([1, 2, 3, 4], [0, .25, .5, 1]) == [1, 1.75, 2.5, 4]
    std::vector<double> quantiles = linear_quantiles_distinct({1, 2, 3, 4}, {1.0, 0.25, 0.0, 0.5});
    CHECK(quantiles.size() == 4);
    if (quantiles.size() == 4) {
        CHECK(quantiles[0] == 1.0);
        CHECK(quantiles[1] == 1.75);
        CHECK(quantiles[2] == 2.5);
        CHECK(quantiles[3] == 4.0);
    }
    // repeated values give one candidate each
    CHECK(linear_quantiles_distinct({1, 1, 1, 2}, {0.0, 0.25, 0.5}).size() == 1);
    CHECK(linear_quantiles_distinct({}, {0.5}).empty());
    CHECK(count_distinct_sorted({1, 1, 2, 3, 3}) == 3);
    CHECK(count_distinct_sorted({}) == 0);
}

TEST(accuracy_split_score_needs_two_rows_a_side_and_prefers_the_large_side) {
    SplitRule rule;
    double score = -1;
    CHECK(!accuracy_split_score(1, 1, 10, 5, rule, score));  // a side of one row
    CHECK(!accuracy_split_score(9, 5, 10, 5, rule, score));
    CHECK(accuracy_split_score(4, 4, 10, 5, rule, score));    // left 4/4, right 1/6
    CHECK(score == 1.0);
    rule.maximize = false;
    CHECK(accuracy_split_score(4, 4, 10, 5, rule, score));
    CHECK_NEAR(score, 1.0 / 6.0, 1e-15);
    // only the right side reaches min_samples: its score stands
    rule.maximize = true;
    rule.min_samples = 5;
    CHECK(accuracy_split_score(4, 4, 10, 5, rule, score));
    CHECK_NEAR(score, 1.0 / 6.0, 1e-15);
}

TEST(continuous_candidates_scored_in_one_pass_equal_a_count_per_candidate) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 200; ++trial) {
        const int64_t rows = 1 + (int64_t)(random() % 60);
        std::vector<double> values((size_t)rows);
        std::vector<uint8_t> hits((size_t)rows), mask((size_t)rows);
        for (int64_t row = 0; row < rows; ++row) {
            const unsigned draw = random() % 12;
            values[(size_t)row] = draw == 0 ? std::nan("") : (double)(random() % 9);  // ties and missing values
            hits[(size_t)row] = random() % 2;
            mask[(size_t)row] = random() % 4 != 0;
        }
        SplitRule rule;
        rule.min_samples = 1 + (int64_t)(random() % 6);
        rule.maximize = random() % 2;
        const std::vector<int64_t> order = ascending_order(values.data(), rows);
        SortedNodeColumn column = gather_sorted(order.data(), (int64_t)order.size(), mask.data(), rows,
                                                values.data(), hits.data());
        for (size_t i = 1; i < column.values.size(); ++i) CHECK(column.values[i - 1] <= column.values[i]);
        int64_t node = 0, node_hits = 0;
        for (int64_t row = 0; row < rows; ++row)
            if (mask[(size_t)row]) {
                ++node;
                node_hits += hits[(size_t)row];
            }
        const std::vector<double> candidates = linear_quantiles_distinct(column.values, {0.1, 0.3, 0.5, 0.7, 0.9});
        const ColumnBest best = best_continuous_accuracy(column, candidates, node, node_hits, rule);
        int64_t expected = -1;
        double expected_score = 0;
        for (size_t index = 0; index < candidates.size(); ++index) {
            double score;
            if (!direct_continuous_score(values, hits, mask, candidates[index], rule, score)) continue;
            if (expected < 0 || better_score(score, expected_score, rule.maximize)) {
                expected = (int64_t)index;
                expected_score = score;
            }
        }
        CHECK(best.candidate == expected);
        if (expected >= 0) CHECK(best.score == expected_score);
        CHECK(best.distinct == count_distinct_sorted(column.values));
    }
}

TEST(categorical_candidates_take_each_present_category_and_skip_missing_codes) {
    // codes: 0 0 1 1 1 -1 2 (row 6 outside the node)
    const std::vector<int32_t> codes{0, 0, 1, 1, 1, -1, 2};
    const std::vector<uint8_t> mask{1, 1, 1, 1, 1, 1, 0};
    const std::vector<uint8_t> hits{1, 1, 0, 0, 1, 1, 1};
    SplitRule rule;
    const ColumnBest best = best_categorical_accuracy(codes.data(), 7, 3, mask.data(), hits.data(), 6, 4, rule);
    CHECK(best.distinct == 2);    // category 2 has no row at the node
    CHECK(best.candidate == 0);   // == 0: left 2/2, right 2/4 -> 1.0; == 1: left 1/3, right 3/3 -> 1.0, not better
    CHECK(best.score == 1.0);
    // a single category at the node gives no candidate
    const std::vector<int32_t> one{3, 3, 3};
    const std::vector<uint8_t> all{1, 1, 1}, some{1, 0, 1};
    CHECK(best_categorical_accuracy(one.data(), 3, 4, all.data(), some.data(), 3, 2, rule).candidate == -1);
}
