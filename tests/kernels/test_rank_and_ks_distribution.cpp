// Closed forms the rank and Kolmogorov-Smirnov kernels must meet: the
// Mann-Whitney U by counting pairs, the rank-biserial correlation of groups,
// the one-sample distributions at n = 1, the exact two-sample p-value of
// separated samples (2 / C(n1 + n2, n1)), the asymptotic region's classic
// critical value, the bounds of the exact p-value against the exact value,
// and the Hellinger distance of count vectors.
#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "check.h"
#include "reference.h"
#include "kernels/ks.h"
#include "kernels/ks_distribution.h"
#include "kernels/parallel.h"
#include "kernels/rank_biserial.h"
#include "kernels/subset_shuffle.h"

using namespace zq::kernels;

TEST(mann_whitney_u_counts_greater_pairs_and_half_the_ties) {
    std::mt19937 random(23);
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<double> first(1 + random() % 20), second(1 + random() % 20);
        for (double &value : first) value = (double)(random() % 6);
        for (double &value : second) value = (double)(random() % 6);
        double expected = 0;
        for (double a : first)
            for (double b : second) expected += a > b ? 1.0 : (a == b ? 0.5 : 0.0);
        sort_for_ranks(first.data(), first.size());
        sort_for_ranks(second.data(), second.size());
        CHECK(mann_whitney_u(first.data(), first.size(), second.data(), second.size()) == expected);
    }
    std::vector<double> with_nan{2, std::nan(""), 1};
    sort_for_ranks(with_nan.data(), with_nan.size());
    CHECK(with_nan[0] == 1 && with_nan[1] == 2 && std::isnan(with_nan[2]));
    const std::vector<double> one{1};
    CHECK(std::isnan(mann_whitney_u(with_nan.data(), 3, one.data(), 1)));
    CHECK(std::isnan(mann_whitney_u(one.data(), 0, one.data(), 1)));
}

TEST(max_rank_biserial_takes_the_largest_magnitude_over_group_pairs) {
    // groups: {1, 2}, {3, 4}, {2, 3}: pair (0, 1) is fully separated (U = 0, r = -1)
    std::vector<double> values{2, 1, 4, 3, 3, 2};
    const std::vector<size_t> offsets{0, 2, 4, 6};
    const std::vector<double> counts{2, 2, 2};
    CHECK(max_rank_biserial(values.data(), offsets.data(), counts.data(), 3) == -1.0);
    const std::vector<size_t> single{0, 6};
    CHECK(std::isnan(max_rank_biserial(values.data(), single.data(), counts.data(), 1)));
}

TEST(max_rank_biserial_of_given_u_keeps_the_first_pair_rules) {
    // pairs (0, 1), (0, 2), (1, 2) of groups of 2, 2 and 4 rows
    const std::vector<double> counts{2, 2, 4};
    const std::vector<double> separated{0.0, 4.0, 6.0};  // r = -1, 0, 0.5
    CHECK(max_rank_biserial_of(separated.data(), counts.data(), 3) == -1.0);
    // a tie in magnitude: the first pair wins
    const std::vector<double> tied{3.0, 8.0, 0.0};  // r = 0.5, 1, -1
    CHECK(max_rank_biserial_of(tied.data(), counts.data(), 3) == 1.0);
    // a NaN first pair stays the answer; a later NaN never replaces one
    const std::vector<double> nan_first{std::nan(""), 0.0, 0.0};
    CHECK(std::isnan(max_rank_biserial_of(nan_first.data(), counts.data(), 3)));
    const std::vector<double> nan_later{1.0, std::nan(""), 4.0};  // r = -0.5, NaN, 0
    CHECK(max_rank_biserial_of(nan_later.data(), counts.data(), 3) == -0.5);
    CHECK(std::isnan(max_rank_biserial_of(nullptr, counts.data(), 1)));
}

TEST(one_sample_distributions_at_one_value_are_linear) {
    for (double x : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        CHECK_NEAR(smirnov_sf(1, x), 1.0 - x, 1e-12);
        CHECK_NEAR(kolmogorov_sf(1, x), x <= 0.5 ? 1.0 : 2.0 * (1.0 - x), 1e-12);
    }
}

TEST(exact_two_sample_p_values_of_separated_samples_and_the_asymptotic_critical_value) {
    // completely separated samples: only the two extreme lattice paths reach the statistic 1
    for (auto sizes : {std::pair<int64_t, int64_t>{3, 3}, {5, 5}, {3, 4}, {2, 7}}) {
        double combinations = 1;
        for (int64_t k = 1; k <= sizes.first; ++k)
            combinations = combinations * (double)(sizes.second + k) / (double)k;
        CHECK_NEAR(ks_p_value(1.0, sizes.first, sizes.second), 2.0 / combinations, 1e-12);
    }
    KsMethod method = KsMethod::Asymptotic;
    CHECK_NEAR(ks_p_value(0.0, 40, 40, &method), 1.0, 1e-12);
    CHECK(method == KsMethod::Exact);
    CHECK(std::isnan(ks_p_value(0.5, 0, 10)));
    // large samples: D = 1.358 / sqrt(n) is the 5% critical value of the Kolmogorov distribution
    const int64_t size = 20000;
    const double effective = (double)size * size / (2.0 * size);
    const double p = ks_p_value(1.358 / std::sqrt(effective), size, size, &method);
    CHECK(method == KsMethod::Asymptotic);
    CHECK_NEAR(p, 0.05, 0.002);
}

TEST(lattice_bounds_bracket_the_exact_two_sample_p_value) {
    // unequal sizes up to the exact limit, statistics from one lattice step to
    // the largest: the exact p-value lies between the bounds, and the lower
    // bound is not idle where the p-value is of the size a search compares
    const std::vector<std::pair<int64_t, int64_t>> sizes{{2, 3},     {5, 9},      {40, 41},     {100, 7},
                                                         {250, 600}, {1000, 999}, {3000, 2000}, {9999, 10000},
                                                         {10000, 37}};
    int lattice = 0;
    for (auto [m, n] : sizes) {
        const double lcm = (double)std::lcm(m, n);
        for (double d : {0.0, 1.0 / lcm, 0.01, 0.02, 0.03, 0.05, 0.08, 0.12, 0.2, 0.3, 0.5, 0.8, 1.0}) {
            double lower = 0.0, upper = 0.0;
            if (!ks_lattice_log_bounds(d, m, n, lower, upper)) {
                CHECK(d == 0.0 || std::nearbyint(d * lcm) == 0.0);  // no step: p = 1, no lattice
                continue;
            }
            ++lattice;
            // either bound alone is the same number
            double alone_lower = 0.0, alone_upper = 0.0;
            CHECK(ks_lattice_log_bound(d, m, n, false, alone_lower) && alone_lower == lower);
            CHECK(ks_lattice_log_bound(d, m, n, true, alone_upper) && alone_upper == upper);
            KsMethod method = KsMethod::Asymptotic;
            const double p = ks_p_value(d, m, n, &method);
            CHECK(method == KsMethod::Exact);
            if (p < 1e-300) {  // below the normal numbers the search compares no bounds
                CHECK(lower < std::log(1e-290));
                continue;
            }
            CHECK(std::log(p) >= lower - 1e-9);
            CHECK(std::log(p) <= upper + 1e-9);
            if (p > 1e-3 && std::min(m, n) >= 100) CHECK(std::log(p) - lower < std::log(20.0));
        }
    }
    CHECK(lattice > 80);
    // equal sizes and samples beyond the exact limit take the cheap roads
    double lower = 0.0, upper = 0.0;
    CHECK(!ks_lattice_log_bounds(0.1, 500, 500, lower, upper));
    CHECK(!ks_lattice_log_bounds(0.1, 10001, 500, lower, upper));
    CHECK(!ks_lattice_log_bounds(0.1, 0, 500, lower, upper));
    CHECK(!ks_lattice_log_bound(0.1, 500, 500, false, lower));
    CHECK(!ks_lattice_log_bound(0.1, 10001, 500, true, upper));
}

TEST(exact_two_sample_p_values_are_the_whole_lattice_walked_cell_by_cell) {
    // sizes below, at and above the rows walked together, either one the
    // larger, and every statistic from one step to the largest: the same
    // value to the last bit as the lattice walked row by row
    int compared = 0;
    for (int64_t m = 1; m <= 27; ++m)
        for (int64_t n = 1; n <= 27; n += (m < 10 ? 1 : 4)) {
            if (m == n) continue;
            const int64_t lcm = std::lcm(m, n);
            for (int64_t h = 1; h <= lcm; h += 1 + lcm / 40) {
                double statistic = (double)h / (double)lcm, p = -1.0;
                CHECK(ks_exact_p_value(m, n, statistic, p));
                CHECK(p == kernel_tests::lattice_p_value(m, n, h));
                ++compared;
            }
        }
    for (auto [m, n] : {std::pair<int64_t, int64_t>{301, 173}, {96, 260}, {1000, 999}}) {
        const int64_t lcm = std::lcm(m, n);
        for (int64_t h : {int64_t(1), lcm / 50, lcm / 12, lcm / 3}) {
            double statistic = (double)h / (double)lcm, p = -1.0;
            CHECK(ks_exact_p_value(m, n, statistic, p));
            CHECK(p == kernel_tests::lattice_p_value(m, n, h));
        }
    }
    CHECK(compared > 3000);
}

TEST(costly_exact_p_values_are_the_same_when_asked_again_from_many_threads) {
    // a costly lattice is kept once computed: the same value in either order
    // of the sizes and from every thread
    const double first = ks_p_value(0.05, 3000, 2000), swapped = ks_p_value(0.05, 2000, 3000);
    CHECK(first == swapped && first > 0.0 && first < 1.0);
    std::vector<double> again(64);
    parallel_for(again.size(), [&](size_t part) { again[part] = ks_p_value(part % 2 ? 0.05 : 0.06, 3000, 2000); });
    const double other = ks_p_value(0.06, 3000, 2000);
    for (size_t part = 0; part < again.size(); ++part) CHECK(again[part] == (part % 2 ? first : other));
}

TEST(hellinger_distance_of_counts_is_zero_for_equal_shares_and_one_for_disjoint_ones) {
    CHECK_NEAR(hellinger_of_counts({2, 4}, 6, {1, 2}, 3), 0.0, 1e-15);
    CHECK_NEAR(hellinger_of_counts({3, 0}, 3, {0, 5}, 5), 1.0, 1e-15);
    const double expected = std::sqrt(std::pow(std::sqrt(0.5) - 1.0, 2) + 0.5) / std::sqrt(2.0);
    CHECK_NEAR(hellinger_of_counts({1, 1}, 2, {2, 0}, 2), expected, 1e-15);
    const std::vector<int64_t> codes{0, 2, 2, 1, 2};
    CHECK((code_counts(codes.data(), codes.size(), 3) == std::vector<int64_t>{1, 1, 3}));
}

// The radix road of the counted values' sort must give the comparison sort's
// key order and keep every value: keys of one value, of a short span (one
// digit, several digits, a digit all share between others that differ), of
// the whole 64 bits, of negative and positive doubles, and repeated keys,
// each at sizes below and above the radix road's threshold.
TEST(ks_sort_counted_orders_keys_as_a_comparison_sort_and_keeps_every_value) {
    std::mt19937_64 random(7);
    const std::vector<std::function<uint64_t(size_t)>> key_makers{
        [](size_t) { return uint64_t(42); },
        [&](size_t) { return uint64_t(1) << 40 | (random() & 0x7ff); },
        [&](size_t) { return uint64_t(5) << 50 | (random() % 3000000); },
        [&](size_t) { return (random() & 0x7ff) | (random() & 0x7ff) << 22 | uint64_t(1) << 60; },
        [&](size_t) { return random(); },
        [&](size_t i) { return ks_key_of_double(i % 2 ? -double(random() % 1000) / 7 : double(random() % 1000) / 7); },
        [&](size_t) { return uint64_t(9) << 40 | (random() % 5); },
    };
    std::vector<KsCountedValue> scratch;
    for (size_t count : {size_t(0), size_t(1), size_t(200), size_t(5000)})
        for (const auto &make : key_makers) {
            std::vector<KsCountedValue> values(count);
            for (size_t i = 0; i < count; ++i) values[i] = {make(i), (uint64_t)(random() % 9) << 1 | (i & 1)};
            std::vector<KsCountedValue> expected = values;
            ks_sort_counted(values.data(), values.size(), scratch);
            CHECK(std::is_sorted(values.begin(), values.end(),
                                 [](const KsCountedValue &a, const KsCountedValue &b) { return a.key < b.key; }));
            const auto whole = [](const KsCountedValue &a, const KsCountedValue &b) {
                return a.key != b.key ? a.key < b.key : a.rows_and_side < b.rows_and_side;
            };
            std::vector<KsCountedValue> kept = values;
            std::sort(kept.begin(), kept.end(), whole);
            std::sort(expected.begin(), expected.end(), whole);
            bool same = kept.size() == expected.size();
            for (size_t i = 0; same && i < kept.size(); ++i)
                same = kept[i].key == expected[i].key && kept[i].rows_and_side == expected[i].rows_and_side;
            CHECK(same);
            // the walk over either order finds the same differences
            KsExtremes radix, comparison;
            ks_walk_counted(values.data(), values.size(), 3, 1, 1e5, 2e5, radix);
            ks_walk_counted(expected.data(), expected.size(), 3, 1, 1e5, 2e5, comparison);
            CHECK(radix.largest == comparison.largest && radix.smallest == comparison.smallest);
        }
}
