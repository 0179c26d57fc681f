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

namespace {

// One node's counts against a direct count: `x_rows` and `y_rows` rows (the
// node lists about two thirds of them, or `listed_rows` of each where given),
// few values (a bucket each) or many (`most_edges` quantile buckets, bounds
// inside them).
void check_against_direct(std::mt19937 &random, int64_t x_rows, int64_t y_rows, bool many, int64_t most_edges,
                          int64_t listed_rows = -1) {
    const std::vector<double> edges{-2, -1, 0, 1, 2};  // the measure's bins
    const std::vector<double> fractions{0.1, 0.25, 0.5, 0.75, 0.9};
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
        concept_bucket_edges(x_values.data(), x_rows, y_values.data(), y_rows, many ? most_edges : 64, exact);
    CHECK(exact == !many || x_rows + y_rows <= most_edges);
    std::vector<int32_t> x_codes((size_t)x_rows), y_codes((size_t)y_rows);
    concept_bucket_codes(x_values.data(), x_rows, buckets, x_codes.data());
    concept_bucket_codes(y_values.data(), y_rows, buckets, y_codes.data());
    const std::vector<int32_t> x_bins = bin_ids(x_values.data(), x_rows, edges);
    const std::vector<int32_t> y_bins = bin_ids(y_values.data(), y_rows, edges);
    std::vector<int64_t> x_listed, y_listed;
    for (int64_t row = 0; row < x_rows; ++row)
        if (listed_rows < 0 ? random() % 3 != 0 : (int64_t)x_listed.size() < listed_rows) x_listed.push_back(row);
    for (int64_t row = 0; row < y_rows; ++row)
        if (listed_rows < 0 ? random() % 3 != 0 : (int64_t)y_listed.size() < listed_rows) y_listed.push_back(row);
    NodeRowLists node{x_listed.data(), y_listed.data(), (int64_t)x_listed.size(), (int64_t)y_listed.size()};
    BucketedColumn column{x_codes.data(), y_codes.data(), x_values.data(), y_values.data(),
                          buckets.data(), (int64_t)buckets.size(), exact};

    const DriftSplitCounts counts = bucketed_drift_split_counts(node, x_bins.data(), y_bins.data(), 4, column,
                                                                fractions, {});
    const std::vector<double> present = present_sorted(x_values, x_listed);
    int64_t distinct = 0;
    for (size_t i = 0; i < present.size(); ++i) distinct += i == 0 || present[i] != present[i - 1];
    CHECK(counts.distinct == std::min<int64_t>(distinct, 2));
    if (distinct > 1) {
        CHECK(counts.candidates == linear_quantiles_distinct(present, fractions));
        const LeftCounts base = direct_left_counts(x_values, x_listed, x_bins, 4, counts.candidates);
        const LeftCounts comparison = direct_left_counts(y_values, y_listed, y_bins, 4, counts.candidates);
        CHECK(counts.base.rows == base.rows && counts.base.bins == base.bins);
        CHECK(counts.comparison.rows == comparison.rows && counts.comparison.bins == comparison.bins);
    }

    // bounds given where the node is too small for fractions: taken as
    // they are, one inside a bucket, one below and one above every value
    const double middle = present.empty() ? 0.25 : present[present.size() / 2] + 1e-9;
    const std::vector<double> given{-9.0, middle, 9.0};
    const DriftSplitCounts fallback = bucketed_drift_split_counts(node, x_bins.data(), y_bins.data(), 4, column, {},
                                                                  given);
    CHECK(fallback.candidates == given);
    const LeftCounts given_base = direct_left_counts(x_values, x_listed, x_bins, 4, given);
    const LeftCounts given_comparison = direct_left_counts(y_values, y_listed, y_bins, 4, given);
    CHECK(fallback.base.rows == given_base.rows && fallback.base.bins == given_base.bins);
    CHECK(fallback.comparison.rows == given_comparison.rows && fallback.comparison.bins == given_comparison.bins);
}

}  // namespace

TEST(bucketed_drift_counts_equal_a_direct_count) {
    std::mt19937 random(5);
    // (rows low, rows spread, most edges, listed rows, trials): small nodes
    // of few buckets; nodes of thousands of rows over many buckets (the
    // counts then read from a table of buckets x bins); and nodes of a few
    // dozen rows among many buckets (too few rows for a table)
    struct Size {
        int64_t low, spread, most_edges, listed, trials;
    };
    for (const Size &size : {Size{5, 80, 6, -1, 200}, Size{1500, 1500, 200, -1, 20}, Size{2000, 100, 200, 30, 20}})
        for (int64_t trial = 0; trial < size.trials; ++trial)
            check_against_direct(random, size.low + (int64_t)(random() % size.spread),
                                 size.low + (int64_t)(random() % size.spread), trial % 2 == 1, size.most_edges,
                                 size.listed);
    // empty and one-row nodes, of many buckets and of a bucket per value
    for (int64_t listed : {0, 1})
        for (bool many : {false, true}) check_against_direct(random, 3000, 3000, many, 200, listed);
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
    // listed in parts over the threads: every kept row once, in order
    std::mt19937 random(11);
    for (int64_t rows : {int64_t(1) << 16, int64_t(200003)}) {
        std::vector<uint8_t> mask((size_t)rows);
        std::vector<int64_t> expected;
        for (int64_t row = 0; row < rows; ++row) {
            mask[(size_t)row] = random() % 5 == 0 || row == rows - 1;
            if (mask[(size_t)row]) expected.push_back(row);
        }
        CHECK(kept_rows(mask.data(), rows) == expected);
    }
}

namespace {

// A side's counts in the order a measure of categories meets its bins: the
// side's base rows, then its comparison rows, each ascending, every bin
// listed when first met.
void direct_order(const std::vector<int64_t> &base_rows, const std::vector<int64_t> &comparison_rows,
                  const std::vector<int32_t> &x_bins, const std::vector<int32_t> &y_bins, int64_t bin_count,
                  std::vector<int64_t> &base, std::vector<int64_t> &comparison) {
    std::vector<int64_t> met, base_counts((size_t)bin_count, 0), comparison_counts((size_t)bin_count, 0);
    auto meet = [&](const std::vector<int64_t> &rows, const std::vector<int32_t> &bins, std::vector<int64_t> &counts) {
        for (int64_t row : rows) {
            const int32_t bin = bins[(size_t)row];
            if (bin < 0 || bin >= bin_count) continue;
            ++counts[(size_t)bin];
            if (std::find(met.begin(), met.end(), bin) == met.end()) met.push_back(bin);
        }
    };
    meet(base_rows, x_bins, base_counts);
    meet(comparison_rows, y_bins, comparison_counts);
    base.assign((size_t)bin_count, 0);
    comparison.assign((size_t)bin_count, 0);
    for (size_t at = 0; at < met.size(); ++at) {
        base[at] = base_counts[(size_t)met[at]];
        comparison[at] = comparison_counts[(size_t)met[at]];
    }
}

}  // namespace

TEST(split_sides_ordered_as_their_rows_meet_the_bins) {
    std::mt19937_64 random(11);
    const int64_t bin_count = 9, x_rows = 400, y_rows = 300;
    for (int trial = 0; trial < 40; ++trial) {
        const bool categorical = trial % 2 == 0;
        // uneven bins, some out of range (-1: no bin), bin 8 only in the comparison sample
        auto draw_bins = [&](int64_t rows, bool comparison) {
            std::vector<int32_t> bins((size_t)rows);
            for (int32_t &bin : bins) {
                const uint64_t draw = random() % 100;
                bin = draw < 3 ? -1 : draw < 40 ? 0 : (int32_t)(1 + draw % 7);
                if (comparison && draw % 13 == 0) bin = 8;
            }
            return bins;
        };
        const std::vector<int32_t> x_bins = draw_bins(x_rows, false), y_bins = draw_bins(y_rows, true);
        std::vector<int32_t> x_codes((size_t)x_rows), y_codes((size_t)y_rows);
        std::vector<double> x_values((size_t)x_rows), y_values((size_t)y_rows);
        for (int64_t row = 0; row < x_rows; ++row) {
            x_codes[(size_t)row] = (int32_t)(random() % 4);
            x_values[(size_t)row] = random() % 10 == 0 ? NAN : (double)(random() % 50);
        }
        for (int64_t row = 0; row < y_rows; ++row) {
            y_codes[(size_t)row] = (int32_t)(random() % 4);
            y_values[(size_t)row] = random() % 10 == 0 ? NAN : (double)(random() % 50);
        }
        std::vector<int64_t> x_listed, y_listed;
        for (int64_t row = 0; row < x_rows; ++row)
            if (random() % 3) x_listed.push_back(row);
        for (int64_t row = 0; row < y_rows; ++row)
            if (random() % 3) y_listed.push_back(row);
        ListedSplit split;
        // a rare category or a low bound: a side of few rows, bins it lacks
        if (categorical) {
            split.x_codes = x_codes.data(), split.y_codes = y_codes.data();
            split.code = (int32_t)(trial % 4);
        } else {
            split.x_values = x_values.data(), split.y_values = y_values.data();
            split.bound = (double)(trial % 5 == 1 ? 2 : random() % 50);
        }
        auto on_left = [&](bool of_x, int64_t row) {
            return categorical ? (of_x ? x_codes : y_codes)[(size_t)row] == split.code
                               : (of_x ? x_values : y_values)[(size_t)row] <= split.bound;
        };
        std::vector<int64_t> x_left, x_right, y_left, y_right;
        for (int64_t row : x_listed) (on_left(true, row) ? x_left : x_right).push_back(row);
        for (int64_t row : y_listed) (on_left(false, row) ? y_left : y_right).push_back(row);
        // the kernel's input: each side's counts in bin order
        auto counts_of = [&](const std::vector<int64_t> &rows, const std::vector<int32_t> &bins) {
            std::vector<int64_t> counts((size_t)bin_count, 0);
            for (int64_t row : rows)
                if (bins[(size_t)row] >= 0) ++counts[(size_t)bins[(size_t)row]];
            return counts;
        };
        std::vector<int64_t> base_left = counts_of(x_left, x_bins), comparison_left = counts_of(y_left, y_bins);
        std::vector<int64_t> base_right = counts_of(x_right, x_bins), comparison_right = counts_of(y_right, y_bins);
        NodeRowLists node{x_listed.data(), y_listed.data(), (int64_t)x_listed.size(), (int64_t)y_listed.size()};
        const auto [left_bins, right_bins] =
            order_split_sides(node, x_bins.data(), y_bins.data(), bin_count, split,
                              {base_left.data(), comparison_left.data()}, {base_right.data(), comparison_right.data()});
        std::vector<int64_t> base, comparison;
        direct_order(x_left, y_left, x_bins, y_bins, bin_count, base, comparison);
        CHECK(base_left == base && comparison_left == comparison);
        direct_order(x_right, y_right, x_bins, y_bins, bin_count, base, comparison);
        CHECK(base_right == base && comparison_right == comparison);
        // the bins held: those with a row on the side in either sample
        auto held = [&](const std::vector<int64_t> &xs, const std::vector<int64_t> &ys) {
            std::vector<char> seen((size_t)bin_count, 0);
            for (int64_t row : xs)
                if (x_bins[(size_t)row] >= 0) seen[(size_t)x_bins[(size_t)row]] = 1;
            for (int64_t row : ys)
                if (y_bins[(size_t)row] >= 0) seen[(size_t)y_bins[(size_t)row]] = 1;
            return (int64_t)std::count(seen.begin(), seen.end(), 1);
        };
        CHECK(left_bins == held(x_left, y_left));
        CHECK(right_bins == held(x_right, y_right));
    }
}

TEST(quick_psi_lies_within_rounding_of_the_measures_sum) {
    // psi's terms are at least 0, so the C library's logarithm leaves the sum
    // within a few units in the last place of one taken in long double
    std::mt19937 random(11);
    for (int trial = 0; trial < 240; ++trial) {
        // sides of few bins and of more than the terms kept on the stack
        const int64_t bins = trial < 200 ? 1 + (int64_t)(random() % 70) : 250 + (int64_t)(random() % 300);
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
