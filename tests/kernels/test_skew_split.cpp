// The skew issue tree's split scores: every threshold and category of a node
// scored at once, against the skew of each side counted row by row; the
// node-mask road over a column sorted once, with thresholds in order and out
// of order, equals the road that sorts the node's own values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "kernels/skew_split.h"
#include "kernels/split_search.h"

using namespace zq::kernels;

namespace {

// Parallel per-row columns: index i in each vector is the same row, and each flag is a byte of 0
// or 1, so flags can be summed as counts.
struct Rows {
    std::vector<double> values;
    std::vector<uint8_t> privileged, unprivileged, positive, node;
    // The result only points into these vectors, so it must not outlive the Rows or be kept across
    // a push_back.
    GroupFlags flags() const { return {privileged.data(), unprivileged.data(), positive.data()}; }
    // Folds the three flags into one byte: bit 0 privileged, bit 1 unprivileged, bit 2 positive,
    // so an unprivileged positive row is 2 | 4 = 6. The node flag stays out because the functions
    // that take packed bytes receive it as a separate mask.
    std::vector<uint8_t> packed() const {
        std::vector<uint8_t> bits(values.size());
        for (size_t row = 0; row < values.size(); ++row)
            bits[row] = (uint8_t)((privileged[row] ? 1 : 0) | (unprivileged[row] ? 2 : 0) | (positive[row] ? 4 : 0));
        return bits;
    }
};

// The skew of the node rows that `keep` selects, counted row by row.
template <class Keep>
double direct_skew(const Rows &rows, bool whole, Keep keep) {
    int64_t up = 0, u = 0, pp = 0, p = 0;
    for (size_t row = 0; row < rows.values.size(); ++row) {
        // With `whole` set the node mask is ignored, which lets one reference serve both the
        // whole-sample functions and the node-mask ones.
        if (!whole && !rows.node[row]) continue;
        if (!keep(row)) continue;
        // A row of neither group passes both tests without being counted, so it can't move either
        // rate.
        if (rows.privileged[row]) {
            ++p;
            pp += rows.positive[row];
        }
        if (rows.unprivileged[row]) {
            ++u;
            up += rows.positive[row];
        }
    }
    // The unprivileged pair goes first, and within each pair the positives come before the group's
    // size.
    return skew_of_counts(up, u, pp, p);
}

// Small integers 0 to 6 give many ties and double as category codes later; about one value in
// eight is NaN. The group is drawn once per row, so no row is both privileged and unprivileged.
Rows random_rows(std::mt19937 &random, int64_t count) {
    Rows rows;
    for (int64_t row = 0; row < count; ++row) {
        rows.values.push_back(random() % 8 == 0 ? std::nan("") : (double)(random() % 7));
        const unsigned group = random() % 3;  // privileged, unprivileged, neither
        rows.privileged.push_back(group == 0);
        rows.unprivileged.push_back(group == 1);
        rows.positive.push_back(random() % 2);
        rows.node.push_back(random() % 4 != 0);
    }
    return rows;
}

}  // namespace

// Swapping the groups leaves the result unchanged: 1/4 against 3/4 and 3/4 against 1/4 both give
// 0.5. An empty group has rate 0 instead of dividing by zero, so 0/0 against 3/4 gives 0.75.
TEST(skew_of_counts_is_the_absolute_rate_difference_and_zero_for_an_empty_group) {
    CHECK_NEAR(skew_of_counts(1, 4, 3, 4), 0.5, 1e-15);
    CHECK_NEAR(skew_of_counts(3, 4, 1, 4), 0.5, 1e-15);
    CHECK_NEAR(skew_of_counts(0, 0, 3, 4), 0.75, 1e-15);
    CHECK(skew_of_counts(0, 0, 0, 0) == 0.0);
}

TEST(threshold_and_category_skews_equal_the_sides_counted_row_by_row) {
    std::mt19937 random(3);
    for (int trial = 0; trial < 150; ++trial) {
        const int64_t count = 1 + (int64_t)(random() % 40);
        const Rows rows = random_rows(random, count);
        // With values 0 to 6, the bound -1 leaves the left side empty and 6 and 10 leave the right
        // side empty; 2.5 falls between values, while 0 and 3 can equal one.
        const std::vector<double> thresholds{-1, 0, 2.5, 3, 6, 10, std::nan("")};
        std::vector<double> scores(thresholds.size());
        threshold_skews(rows.values.data(), count, rows.flags(), thresholds.data(), thresholds.size(), scores.data());
        for (size_t j = 0; j < thresholds.size(); ++j) {
            const double bound = thresholds[j];
            if (std::isnan(bound)) {
                CHECK(scores[j] == 0.0);
                continue;
            }
            // NaN fails both comparisons, so a row with a missing value belongs to neither side;
            // writing the right side as "not left" would wrongly add it.
            const double left = direct_skew(rows, true, [&](size_t row) { return rows.values[row] <= bound; });
            const double right = direct_skew(rows, true, [&](size_t row) { return rows.values[row] > bound; });
            // A threshold scores the larger of its two sides' skews: sides of 0.2 and 0.5 score
            // 0.5.
            CHECK_NEAR(scores[j], std::max(left, right), 1e-15);
        }
        // the values as category codes, NaN as a missing code
        std::vector<int64_t> codes((size_t)count);
        for (int64_t row = 0; row < count; ++row)
            codes[(size_t)row] = std::isnan(rows.values[(size_t)row]) ? -1 : (int64_t)rows.values[(size_t)row];
        std::vector<double> category_scores(7);
        category_skews(codes.data(), count, 7, rows.flags(), category_scores.data());
        std::vector<double> node_scores(7);
        // Besides the scores, the node version returns how many distinct categories its rows hold.
        const int64_t distinct = category_skews_in(codes.data(), count, 7, rows.node.data(), rows.flags(),
                                                   node_scores.data());
        int64_t expected_distinct = 0;
        bool missing = false;
        for (int64_t code = 0; code < 7; ++code) {
            // Codes that no row carries are checked too: their counts are all zero, so the
            // expected score is 0, not an untouched slot.
            CHECK_NEAR(category_scores[(size_t)code],
                       direct_skew(rows, true, [&](size_t row) { return codes[row] == code; }), 1e-15);
            CHECK_NEAR(node_scores[(size_t)code],
                       direct_skew(rows, false, [&](size_t row) { return codes[row] == code; }), 1e-15);
            bool present = false;
            for (int64_t row = 0; row < count; ++row)
                present |= rows.node[(size_t)row] && codes[(size_t)row] == code;
            expected_distinct += present;
        }
        for (int64_t row = 0; row < count; ++row) missing |= rows.node[(size_t)row] && codes[(size_t)row] < 0;
        // Missing codes at the node count together as one more category: node codes 0, 0, 3, -1
        // give 2 + 1 = 3. A missing code outside the node adds nothing.
        CHECK(distinct == expected_distinct + (missing ? 1 : 0));
    }
}

TEST(node_threshold_skews_over_a_sorted_column_equal_the_direct_count_in_any_threshold_order) {
    std::mt19937 random(5);
    for (int trial = 0; trial < 150; ++trial) {
        const int64_t count = 1 + (int64_t)(random() % 40);
        const Rows rows = random_rows(random, count);
        const std::vector<uint8_t> packed = rows.packed();
        // sorted[i] is the value of row order[i], so these two run by sorted position, while the
        // node mask and packed flags stay indexed by row. That is why the call takes both
        // order.size() and count.
        const std::vector<int64_t> order = ascending_order(rows.values.data(), count);
        std::vector<double> sorted;
        for (int64_t row : order) sorted.push_back(rows.values[(size_t)row]);
        // The second list goes down and up again, so a left side that only grows from one
        // threshold to the next would miscount 0 after 5. The third puts NaN in the middle: it
        // must score 0 without disturbing the score of 4 after it. Scores come back in the order
        // the thresholds were given.
        for (const std::vector<double> &thresholds :
             {std::vector<double>{0, 1, 3, 5}, std::vector<double>{5, 0, 3, 1}, std::vector<double>{2, std::nan(""), 4}}) {
            std::vector<double> scores(thresholds.size());
            threshold_skews_in(sorted.data(), order.data(), (int64_t)order.size(), rows.node.data(), packed.data(),
                               count, thresholds.data(), thresholds.size(), scores.data());
            for (size_t j = 0; j < thresholds.size(); ++j) {
                const double bound = thresholds[j];
                if (std::isnan(bound)) {
                    CHECK(scores[j] == 0.0);
                    continue;
                }
                const double left = direct_skew(rows, false, [&](size_t row) { return rows.values[row] <= bound; });
                const double right = direct_skew(rows, false, [&](size_t row) { return rows.values[row] > bound; });
                CHECK_NEAR(scores[j], std::max(left, right), 1e-15);
            }
        }
        // The node's own skew includes its rows with missing values, which neither side of a
        // threshold holds.
        CHECK_NEAR(node_skew(rows.node.data(), packed.data(), count),
                   direct_skew(rows, false, [](size_t) { return true; }), 1e-15);
    }
}
