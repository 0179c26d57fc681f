// The drift trees' split counts over bucketed split columns against a direct
// count per candidate over the rows' values: with a bucket per value and with
// quantile buckets that hold many values (a bound inside a bucket), missing
// values, ties, values beyond the buckets, and the measure's bins.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "kernels/concept_drift_bins.h"
#include "kernels/drift_split_bins.h"

using namespace zq::kernels;

namespace {

// The left counts `value <= bound` of the listed rows, row by row.
LeftCounts direct_left_counts(const std::vector<double> &values, const std::vector<int64_t> &rows,
                              const std::vector<int32_t> &bins, int64_t bin_count, const std::vector<double> &bounds) {
    LeftCounts counts{std::vector<int64_t>(bounds.size(), 0), std::vector<int64_t>(bounds.size() * (size_t)bin_count, 0)};
    for (size_t index = 0; index < bounds.size(); ++index)
        for (int64_t row : rows) {
            const double value = values[(size_t)row];
            if (std::isnan(value) || value > bounds[index]) continue;
            ++counts.rows[index];
            const int32_t bin = bins[(size_t)row];
            if (bin >= 0 && bin < bin_count) ++counts.bins[index * (size_t)bin_count + (size_t)bin];
        }
    return counts;
}

std::vector<double> present_sorted(const std::vector<double> &values, const std::vector<int64_t> &rows) {
    std::vector<double> present;
    for (int64_t row : rows)
        if (!std::isnan(values[(size_t)row])) present.push_back(values[(size_t)row]);
    std::sort(present.begin(), present.end());
    return present;
}

}  // namespace

TEST(bucketed_drift_counts_equal_a_direct_count) {
    std::mt19937 random(5);
    const std::vector<double> edges{-2, -1, 0, 1, 2};  // the measure's bins
    const std::vector<double> fractions{0.1, 0.25, 0.5, 0.75, 0.9};
    for (int trial = 0; trial < 200; ++trial) {
        const int64_t x_rows = 5 + (int64_t)(random() % 80), y_rows = 5 + (int64_t)(random() % 80);
        // few values (a bucket each) or many (a handful of quantile buckets,
        // most_edges small so that bounds fall inside them)
        const bool many = trial % 2 == 1;
        auto draw = [&](double shift) {
            if (random() % 8 == 0) return std::nan("");
            if (!many) return (double)(random() % 7) / 2.0 - 1.5 + shift;
            return std::normal_distribution<double>(shift, 1.0)(random);
        };
        std::vector<double> x_values, y_values;
        for (int64_t row = 0; row < x_rows; ++row) x_values.push_back(draw(0.0));
        for (int64_t row = 0; row < y_rows; ++row) y_values.push_back(draw(many ? 1.5 : 0.5));  // some above every edge
        bool exact = false;
        const std::vector<double> buckets =
            concept_bucket_edges(x_values.data(), x_rows, y_values.data(), y_rows, many ? 6 : 64, exact);
        CHECK(exact == !many);
        std::vector<int32_t> x_codes((size_t)x_rows), y_codes((size_t)y_rows);
        concept_bucket_codes(x_values.data(), x_rows, buckets, x_codes.data());
        concept_bucket_codes(y_values.data(), y_rows, buckets, y_codes.data());
        const std::vector<int32_t> x_bins = bin_ids(x_values.data(), x_rows, edges);
        const std::vector<int32_t> y_bins = bin_ids(y_values.data(), y_rows, edges);
        std::vector<int64_t> x_listed, y_listed;
        for (int64_t row = 0; row < x_rows; ++row)
            if (random() % 3) x_listed.push_back(row);
        for (int64_t row = 0; row < y_rows; ++row)
            if (random() % 3) y_listed.push_back(row);
        NodeRowLists node{x_listed.data(), y_listed.data(), (int64_t)x_listed.size(), (int64_t)y_listed.size()};
        BucketedColumn column{x_codes.data(), y_codes.data(), x_values.data(), y_values.data(),
                              buckets.data(), (int64_t)buckets.size(), exact};

        const DriftSplitCounts counts = bucketed_drift_split_counts(node, x_bins.data(), y_bins.data(), 4, column,
                                                                    fractions, {});
        const std::vector<double> present = present_sorted(x_values, x_listed);
        int64_t distinct = 0;
        for (size_t i = 0; i < present.size(); ++i) distinct += i == 0 || present[i] != present[i - 1];
        CHECK(counts.distinct == std::min<int64_t>(distinct, 2));
        if (distinct <= 1) continue;
        CHECK(counts.candidates == linear_quantiles_distinct(present, fractions));
        const LeftCounts base = direct_left_counts(x_values, x_listed, x_bins, 4, counts.candidates);
        const LeftCounts comparison = direct_left_counts(y_values, y_listed, y_bins, 4, counts.candidates);
        CHECK(counts.base.rows == base.rows && counts.base.bins == base.bins);
        CHECK(counts.comparison.rows == comparison.rows && counts.comparison.bins == comparison.bins);

        // bounds given where the node is too small for fractions: taken as
        // they are, one inside a bucket, one below and one above every value
        const std::vector<double> given{-9.0, present[present.size() / 2] + 1e-9, 9.0};
        const DriftSplitCounts fallback = bucketed_drift_split_counts(node, x_bins.data(), y_bins.data(), 4, column, {},
                                                                      given);
        CHECK(fallback.candidates == given);
        const LeftCounts given_base = direct_left_counts(x_values, x_listed, x_bins, 4, given);
        const LeftCounts given_comparison = direct_left_counts(y_values, y_listed, y_bins, 4, given);
        CHECK(fallback.base.rows == given_base.rows && fallback.base.bins == given_base.bins);
        CHECK(fallback.comparison.rows == given_comparison.rows && fallback.comparison.bins == given_comparison.bins);
    }
}

TEST(bucketed_drift_counts_of_a_node_and_of_its_categories) {
    // rows 0..9 of the base, codes 0..3; the node lists rows 0..8
    const std::vector<int32_t> bins{0, 0, 1, 1, 1, 2, 2, -1, 2, 0}, codes{0, 0, 1, 1, 1, 2, 2, 2, 2, 3};
    std::vector<int64_t> listed{0, 1, 2, 3, 4, 5, 6, 7, 8};
    const LeftCounts node = listed_node_counts(listed.data(), 9, bins.data(), 3);
    CHECK(node.rows[0] == 9 && (node.bins == std::vector<int64_t>{2, 3, 3}));  // a row outside the bins counts as a row
    const LeftCounts coded = listed_left_counts_categorical(codes.data(), listed.data(), 9, 4, bins.data(), 3);
    CHECK((coded.rows == std::vector<int64_t>{2, 3, 4, 0}));  // code 3 only on the row outside the node
    CHECK((coded.bins == std::vector<int64_t>{2, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0}));
    // a node of one value (in a bucket of many): no candidate
    const std::vector<double> values{1.5, 1.5, 1.5, 0.2, 9.0};
    const std::vector<double> buckets{1.0, 2.0};
    std::vector<int32_t> value_codes(5);
    concept_bucket_codes(values.data(), 5, buckets, value_codes.data());
    std::vector<int64_t> same{0, 1, 2}, mixed{0, 3};
    BucketedColumn column{value_codes.data(), value_codes.data(), values.data(), values.data(), buckets.data(), 2, false};
    NodeRowLists lone{same.data(), same.data(), 3, 3}, two{mixed.data(), mixed.data(), 2, 2};
    CHECK(bucketed_drift_split_counts(lone, bins.data(), bins.data(), 3, column, {0.5}, {}).distinct == 1);
    CHECK(bucketed_drift_split_counts(two, bins.data(), bins.data(), 3, column, {0.5}, {}).distinct == 2);
    // equal values keep their rows' order, as a stable sort of the values: the
    // largest value is the 0.0 or the -0.0 of the later row
    for (const std::vector<double> &signed_zeros : {std::vector<double>{-1.0, -0.0, 0.0}, std::vector<double>{-1.0, 0.0, -0.0}}) {
        bool each = false;
        const std::vector<double> zero_edges = concept_bucket_edges(signed_zeros.data(), 3, signed_zeros.data(), 0, 8, each);
        std::vector<int32_t> zero_codes(3);
        concept_bucket_codes(signed_zeros.data(), 3, zero_edges, zero_codes.data());
        std::vector<int64_t> all{0, 1, 2};
        BucketedColumn zeros{zero_codes.data(), zero_codes.data(), signed_zeros.data(), signed_zeros.data(),
                             zero_edges.data(), (int64_t)zero_edges.size(), each};
        NodeRowLists three{all.data(), all.data(), 3, 3};
        const DriftSplitCounts largest = bucketed_drift_split_counts(three, bins.data(), bins.data(), 3, zeros, {1.0}, {});
        CHECK(each && largest.candidates.size() == 1 && largest.candidates[0] == 0.0 &&
              std::signbit(largest.candidates[0]) == std::signbit(signed_zeros[2]));
    }
    std::vector<int64_t> kept = kept_rows(std::vector<uint8_t>{0, 1, 1, 0, 1}.data(), 5);
    CHECK((kept == std::vector<int64_t>{1, 2, 4}));
}

TEST(quick_psi_lies_within_rounding_of_the_measures_sum) {
    // psi's terms are at least 0, so the C library's logarithm leaves the sum
    // within a few units in the last place of one taken in long double
    std::mt19937 random(11);
    for (int trial = 0; trial < 200; ++trial) {
        const int64_t bins = 1 + (int64_t)(random() % 70);
        std::vector<int64_t> base((size_t)bins), comparison((size_t)bins);
        int64_t base_rows = 0, comparison_rows = 0;
        for (int64_t bin = 0; bin < bins; ++bin) {
            base_rows += base[(size_t)bin] = random() % 4 == 0 ? 0 : (int64_t)(random() % 300);
            comparison_rows += comparison[(size_t)bin] = random() % 4 == 0 ? 0 : (int64_t)(random() % 300);
        }
        if (base_rows == 0 || comparison_rows == 0) continue;
        long double reference = 0.0L;
        for (int64_t bin = 0; bin < bins; ++bin) {
            double e = (double)base[(size_t)bin] / (double)base_rows, a = (double)comparison[(size_t)bin] / (double)comparison_rows;
            if (e == 0) e = 0.0001;
            if (a == 0) a = 0.0001;
            reference += ((long double)e - (long double)a) * std::log((long double)e / (long double)a);
        }
        const double quick = quick_psi(base.data(), comparison.data(), base_rows, comparison_rows, bins);
        CHECK(quick >= 0.0 && std::fabs((long double)quick - reference) <= 1e-13L * reference + 1e-300L);
    }
    // equal shares give +0.0; a side without comparison rows has no psi
    const std::vector<int64_t> same{3, 0, 6}, doubled{6, 0, 12}, none{0, 0, 0};
    const double zero = quick_psi(same.data(), doubled.data(), 9, 18, 3);
    CHECK(zero == 0.0 && !std::signbit(zero));
    CHECK(std::isnan(quick_psi(same.data(), none.data(), 9, 0, 3)));
}
