// The per-feature drift measures against a direct computation of their
// definitions: Scott's-rule edges over both samples, numpy.histogram's
// bucket rule, PSI with 0.0001 for an empty bucket, the Jensen-Shannon
// distance, and the two-sample KS statistic as the largest gap of the two
// empirical distribution functions; categories as shares of the values
// present; what makes a sample unusable.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "reference.h"
#include "kernels/drift_measures.h"

using namespace zq::kernels;
using kernel_tests::view_of;

namespace {

// Each bucket takes values from its lower edge up to but not including the next one, and the last
// bucket also takes its upper edge. With edges 0, 1, 2 and values 0, 1, 2, 5 the counts are 1 and
// 2, and the result is 0.25 and 0.5. At least two edges are needed, as the bucket count is the
// edge count less one.
std::vector<double> bucket_fractions(const std::vector<double> &values, const std::vector<double> &edges) {
    std::vector<double> fractions(edges.size() - 1, 0.0);
    for (double value : values) {
        if (value < edges.front() || value > edges.back()) continue;
        // For a value equal to the last edge upper_bound returns the end, which would give an
        // index one past the last bucket.
        size_t bucket = value == edges.back()
                            ? edges.size() - 2
                            : (size_t)(std::upper_bound(edges.begin(), edges.end(), value) - edges.begin()) - 1;
        fractions[bucket] += 1.0;
    }
    // Values skipped as out of range still count in the divisor, so the fractions can sum to less
    // than 1.
    for (double &fraction : fractions) fraction /= (double)values.size();
    return fractions;
}

// Both factors of a term have the same sign, so no bucket lowers the sum: shares 0.5 and 0.25 add
// 0.25 * ln 2, about 0.173, in either order. The shares are not rescaled after an empty one is
// replaced.
double psi_of(const std::vector<double> &expected, const std::vector<double> &actual) {
    double sum = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const double e = expected[i] == 0 ? 0.0001 : expected[i], a = actual[i] == 0 ? 0.0001 : actual[i];
        sum += (e - a) * std::log(e / a);
    }
    return sum;
}

// Takes copies because it scales both sides to sum to 1 in place. A side whose sum is zero would
// turn the result into NaN.
double jensen_shannon_of(std::vector<double> p, std::vector<double> q) {
    double p_sum = 0, q_sum = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        p_sum += p[i];
        q_sum += q[i];
    }
    double divergence = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] /= p_sum;
        q[i] /= q_sum;
        const double m = (p[i] + q[i]) / 2;
        // A zero share adds nothing, and skipping it avoids 0 * log(0), which is NaN. Where either
        // share is positive, m is positive too.
        if (p[i] > 0) divergence += p[i] * std::log(p[i] / m) / 2;
        if (q[i] > 0) divergence += q[i] * std::log(q[i] / m) / 2;
    }
    return std::sqrt(divergence);
}

}  // namespace

TEST(bucket_drift_measures_equal_their_definitions) {
    std::mt19937 random(17);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int trial = 0; trial < 60; ++trial) {
        const size_t base_rows = 5 + random() % 400, comparison_rows = 5 + random() % 400;
        // Three shifts and two spreads give six pairings, each met ten times in the 60 trials.
        const double shift = (trial % 3) * 0.5, spread = 1.0 + (trial % 2);
        std::vector<double> base, comparison;
        // Rounding to two decimals makes ties within and across the samples.
        for (size_t i = 0; i < base_rows; ++i) base.push_back(std::round(normal(random) * 100) / 100);
        for (size_t i = 0; i < comparison_rows; ++i)
            comparison.push_back(std::round((normal(random) * spread + shift) * 100) / 100);
        const FeatureDrift drift = feature_drift(view_of(base), view_of(comparison), true);
        CHECK(drift.usable && !drift.has_nan && drift.has_fractions);
        // bucket_fractions indexes from the edge count less two, so it must not run on fewer than
        // two edges.
        if (!drift.usable || drift.edges.size() < 2) continue;
        // Scott's rule over both samples
        std::vector<double> both(base);
        both.insert(both.end(), comparison.begin(), comparison.end());
        double mean = 0, squares = 0;
        for (double value : both) mean += value;
        mean /= (double)both.size();
        for (double value : both) squares += (value - mean) * (value - mean);
        const double sigma = std::sqrt(squares / (double)both.size());
        const double lowest = *std::min_element(both.begin(), both.end());
        const double highest = *std::max_element(both.begin(), both.end());
        // The range in bin widths, not yet rounded: 1000 values spanning 6 sigma give 6 / 0.349,
        // about 17.19.
        const double bins = (highest - lowest) / (3.49 * sigma / std::cbrt((double)both.size()));
        // For 17.19 widths this is 19 edges, so 18 buckets, and the last edge lies beyond the
        // highest value.
        CHECK(drift.edges.size() == (size_t)std::ceil(bins + 1));
        CHECK_NEAR(drift.edges.front(), lowest, 1e-12);
        CHECK(drift.edges.back() >= highest - 1e-9);
        // Counting over the kernel's own edges keeps rounding in the edge positions out of the
        // comparison.
        const std::vector<double> expected = bucket_fractions(base, drift.edges);
        const std::vector<double> actual = bucket_fractions(comparison, drift.edges);
        CHECK_NEAR(drift.psi, psi_of(expected, actual), 1e-9);
        CHECK_NEAR(drift.jensen_shannon, jensen_shannon_of(expected, actual), 1e-9);
        // Taken from the raw values, so it does not depend on the edges.
        CHECK_NEAR(drift.ks_statistic, kernel_tests::ks_statistic(base, comparison), 1e-12);
    }
}

TEST(identical_samples_drift_by_nothing_and_integer_kinds_count_as_integers) {
    const std::vector<int32_t> values{1, 2, 2, 3, 5, 8, 13, 21};
    NumView view;
    view.data = values.data();
    view.size = (int64_t)values.size();
    view.kind = NumKind::I32;
    const FeatureDrift drift = feature_drift(view, view, true);
    CHECK(drift.usable);
    // Exact equality holds because equal shares make every difference and every logarithm exactly
    // zero.
    CHECK(drift.psi == 0.0);
    CHECK(drift.jensen_shannon == 0.0);
    CHECK(drift.ks_statistic == 0.0);
}

TEST(category_fractions_are_shares_of_the_values_present) {
    // base: 1 1 2 2 (halves); comparison: 1 2 2 2 -> 1/4, 3/4
    const std::vector<double> base{1, 1, 2, 2}, comparison{1, 2, 2, 2};
    const FeatureDrift drift = feature_drift(view_of(base), view_of(comparison), false, Binning::Categories);
    CHECK(drift.has_fractions);
    // The terms are 0.25 * ln 2 and 0.25 * ln 1.5, about 0.275 together.
    CHECK_NEAR(drift.psi, psi_of({0.5, 0.5}, {0.25, 0.75}), 1e-12);
    CHECK_NEAR(drift.jensen_shannon, jensen_shannon_of({0.5, 0.5}, {0.25, 0.75}), 1e-12);
}

TEST(missing_and_infinite_values_and_empty_samples_are_not_usable_for_buckets) {
    const std::vector<double> plain{1, 2, 3}, with_nan{1, std::nan(""), 3}, with_inf{1, INFINITY, 3}, empty{};
    CHECK(!feature_drift(view_of(plain), view_of(with_inf), true).usable);
    CHECK(!feature_drift(view_of(plain), view_of(empty), true).usable);
    const FeatureDrift missing = feature_drift(view_of(with_nan), view_of(plain), true);
    // Either outcome passes for NaN; only a usable result without the flag fails.
    CHECK(!missing.usable || missing.has_nan);
}
