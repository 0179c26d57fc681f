// The segment trees' split search: NumPy's linear quantiles, the accuracy
// score of a split, and the one-pass scoring of every candidate of a column
// (continuous and categorical) against a direct count per candidate; the
// drift trees' per-bin left counts against the same direct count.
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

TEST(drift_left_counts_equal_a_count_per_candidate) {
    std::mt19937 random(11);
    const std::vector<double> edges{0, 2, 4, 6, 8};
    for (int trial = 0; trial < 100; ++trial) {
        const int64_t rows = 1 + (int64_t)(random() % 50);
        std::vector<double> values((size_t)rows);
        std::vector<uint8_t> mask((size_t)rows);
        for (int64_t row = 0; row < rows; ++row) {
            values[(size_t)row] = random() % 10 == 0 ? std::nan("") : (double)(random() % 10) - 0.5;
            mask[(size_t)row] = random() % 3 != 0;
        }
        const std::vector<int32_t> bins = bin_ids(values.data(), rows, edges);
        for (int64_t row = 0; row < rows; ++row) {
            const double value = values[(size_t)row];
            const int32_t bin = bins[(size_t)row];
            if (std::isnan(value) || value < 0 || value > 8) CHECK(bin == -1);
            else CHECK(bin >= 0 && bin < 4 && edges[(size_t)bin] <= value &&
                       (value < edges[(size_t)bin + 1] || (bin == 3 && value == 8)));
        }
        const std::vector<int64_t> order = ascending_order(values.data(), rows);
        const std::vector<double> candidates{-1, 1.5, 3.5, 20};
        const LeftCounts left = left_counts_continuous(order.data(), (int64_t)order.size(), mask.data(), rows,
                                                       values.data(), bins.data(), 4, candidates);
        for (size_t index = 0; index < candidates.size(); ++index) {
            int64_t expected_rows = 0;
            std::vector<int64_t> expected_bins(4, 0);
            for (int64_t row = 0; row < rows; ++row) {
                if (!mask[(size_t)row] || std::isnan(values[(size_t)row]) || values[(size_t)row] > candidates[index])
                    continue;
                ++expected_rows;
                if (bins[(size_t)row] >= 0) ++expected_bins[(size_t)bins[(size_t)row]];
            }
            CHECK(left.rows[index] == expected_rows);
            for (size_t bin = 0; bin < 4; ++bin) CHECK(left.bins[index * 4 + bin] == expected_bins[bin]);
        }
        const LeftCounts node = node_counts(mask.data(), rows, bins.data(), 4);
        int64_t masked = 0;
        for (uint8_t flag : mask) masked += flag;
        CHECK(node.rows[0] == masked);
    }
}

TEST(drift_split_counts_of_a_column_equal_its_parts) {
    // base rows 0..9 with values 0..9, comparison rows 0..5 with values 2..7; bins by value / 4
    std::vector<double> x_values, y_values;
    std::vector<int32_t> x_bins, y_bins;
    for (int row = 0; row < 10; ++row) {
        x_values.push_back(row);
        x_bins.push_back(row / 4);
    }
    for (int row = 0; row < 6; ++row) {
        y_values.push_back(row + 2);
        y_bins.push_back((row + 2) / 4);
    }
    std::vector<uint8_t> x_mask(10, 1), y_mask(6, 1);
    x_mask[9] = 0;
    const std::vector<int64_t> x_order = ascending_order(x_values.data(), 10), y_order = ascending_order(y_values.data(), 6);
    DriftNode node{x_mask.data(), y_mask.data(), 10, 6, x_bins.data(), y_bins.data(), 3};
    DriftColumnBuffers column;
    column.x_values = x_values.data();
    column.y_values = y_values.data();
    column.x_order = x_order.data();
    column.y_order = y_order.data();
    column.x_order_length = 10;
    column.y_order_length = 6;
    const std::vector<double> fractions{0.25, 0.5, 0.75};
    const DriftSplitCounts counts = drift_split_counts(node, column, fractions, {});
    CHECK(counts.distinct == 9);  // row 9 is outside the node
    std::vector<double> node_values(x_values.begin(), x_values.begin() + 9);
    CHECK(counts.candidates == linear_quantiles_distinct(node_values, fractions));
    const LeftCounts base = left_counts_continuous(x_order.data(), 10, x_mask.data(), 10, x_values.data(),
                                                   x_bins.data(), 3, counts.candidates);
    CHECK(counts.base.rows == base.rows && counts.base.bins == base.bins);
    const LeftCounts comparison = left_counts_continuous(y_order.data(), 6, y_mask.data(), 6, y_values.data(),
                                                         y_bins.data(), 3, counts.candidates);
    CHECK(counts.comparison.rows == comparison.rows && counts.comparison.bins == comparison.bins);
    // given bounds are taken as they are when there are no fractions
    const DriftSplitCounts given = drift_split_counts(node, column, {}, {4.5});
    CHECK(given.candidates == std::vector<double>{4.5});
    CHECK(given.base.rows.size() == 1 && given.base.rows[0] == 5 && given.comparison.rows[0] == 3);
    // a categorical column: categories present at the node
    const std::vector<int32_t> x_codes{0, 0, 1, 1, 1, 2, 2, 2, 2, 3}, y_codes{0, 1, 1, 2, 2, 2};
    DriftColumnBuffers categorical;
    categorical.categorical = true;
    categorical.x_codes = x_codes.data();
    categorical.y_codes = y_codes.data();
    categorical.categories = 4;
    const DriftSplitCounts coded = drift_split_counts(node, categorical, {}, {});
    CHECK(coded.distinct == 3);  // code 3 only on the row outside the node
    CHECK((coded.base.rows == std::vector<int64_t>{2, 3, 4, 0}));
    CHECK((coded.comparison.rows == std::vector<int64_t>{1, 2, 3, 0}));
    // one value at the node: no counts
    std::vector<uint8_t> single(10, 0);
    single[3] = 1;
    DriftNode lone = node;
    lone.x_mask = single.data();
    CHECK(drift_split_counts(lone, column, fractions, {}).distinct == 1);
}
