// The drift measures the segment search reads from per-bin counts: the
// Kolmogorov-Smirnov p-value over one bin per distinct value equals the test
// on the values themselves (bins without a value skipped, as SciPy's pooled
// values never hold one), coarser bins give a statistic no larger than the
// values', and the Jensen-Shannon distance of counts meets its closed forms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "check.h"
#include "kernels/concept_drift_split.h"
#include "kernels/ks.h"
#include "kernels/ks_distribution.h"
#include "kernels/ks_split.h"

using namespace zq::kernels;

namespace {

// The p-value of the values, through the kernel the measure itself uses.
double p_value_of(const std::vector<double> &first, const std::vector<double> &second) {
    NumView a{first.data(), (int64_t)first.size(), 1, NumKind::F64};
    NumView b{second.data(), (int64_t)second.size(), 1, NumKind::F64};
    KsResult result = ks_two_samples(a, b, false);
    return ks_p_value(result.statistic, result.first_size, result.second_size);
}

}  // namespace

TEST(binned_ks_over_distinct_values_is_the_test_of_the_values) {
    std::mt19937 random(5);
    struct Case {
        size_t first, second;
        int values;
    };
    // small samples (the exact p-value) and large ones (the asymptotic one)
    for (const Case &sizes : {Case{7, 9, 4}, Case{40, 25, 12}, Case{3000, 4500, 30}, Case{12000, 11000, 50}}) {
        std::vector<double> first(sizes.first), second(sizes.second);
        for (double &value : first) value = (double)(random() % sizes.values);
        for (double &value : second) value = (double)(random() % sizes.values + random() % 2);
        // one spare bin between the values and one past them that no value falls in
        const int64_t bins = 2 * (sizes.values + 1) + 1;
        std::vector<int64_t> first_counts(bins, 0), second_counts(bins, 0);
        for (double value : first) ++first_counts[(size_t)(2 * value)];
        for (double value : second) ++second_counts[(size_t)(2 * value)];
        const double expected = p_value_of(first, second);
        CHECK(binned_ks_p_value(first_counts.data(), second_counts.data(), bins) == expected);
    }
}

TEST(binned_ks_statistic_over_coarser_bins_never_exceeds_the_values_one) {
    std::mt19937 random(11);
    std::normal_distribution<double> normal;
    std::vector<double> first(800), second(900);
    for (double &value : first) value = normal(random);
    for (double &value : second) value = normal(random) + 0.3;
    const int64_t bins = 16;
    std::vector<int64_t> first_counts(bins, 0), second_counts(bins, 0);
    auto bin_of = [&](double value) { return (size_t)std::clamp((int64_t)std::floor((value + 4.0) / 0.5), (int64_t)0, bins - 1); };
    for (double value : first) ++first_counts[bin_of(value)];
    for (double value : second) ++second_counts[bin_of(value)];
    // a smaller statistic is a larger p-value
    CHECK(binned_ks_p_value(first_counts.data(), second_counts.data(), bins) >= p_value_of(first, second));
}

TEST(binned_measures_of_an_empty_side_are_nan) {
    const std::vector<int64_t> some{3, 0, 2}, none{0, 0, 0};
    CHECK(std::isnan(binned_ks_p_value(some.data(), none.data(), 3)));
    CHECK(std::isnan(binned_ks_p_value(none.data(), some.data(), 3)));
    CHECK(std::isnan(binned_jensen_shannon(some.data(), none.data(), 3)));
    CHECK(std::isnan(binned_jensen_shannon(none.data(), some.data(), 3)));
}

// The distance of the sides' shares as the drift search takes it, for sides
// of few bins and of more than it keeps on the stack: zero between equal
// shares, the root of ln 2 between sides without a common bin, and a mixed
// case against the sum taken in long double.
TEST(shares_jensen_shannon_of_few_and_many_bins_meets_its_closed_forms) {
    for (const int64_t bins : {int64_t{3}, int64_t{128}, int64_t{129}, int64_t{700}}) {
        std::vector<int64_t> base((size_t)bins), doubled((size_t)bins), low((size_t)bins, 0), high((size_t)bins, 0);
        int64_t base_rows = 0, low_rows = 0, high_rows = 0;
        for (int64_t bin = 0; bin < bins; ++bin) {
            base_rows += base[(size_t)bin] = 1 + bin % 7;
            doubled[(size_t)bin] = 2 * base[(size_t)bin];
            if (bin < bins / 2 + 1)
                low_rows += low[(size_t)bin] = 1 + bin % 3;
            else
                high_rows += high[(size_t)bin] = 2 + bin % 5;
        }
        CHECK_NEAR(shares_jensen_shannon(base.data(), base_rows, doubled.data(), 2 * base_rows, bins), 0.0, 1e-7);
        if (high_rows > 0)
            CHECK_NEAR(shares_jensen_shannon(low.data(), low_rows, high.data(), high_rows, bins),
                       std::sqrt(std::log(2.0)), 1e-12);
        long double sum = 0.0L;
        for (int64_t bin = 0; bin < bins; ++bin) {
            const long double p = (long double)base[(size_t)bin] / base_rows, q = (long double)low[(size_t)bin] / low_rows;
            const long double m = (p + q) / 2.0L;
            sum += p * std::log(p / m) + (q > 0 ? q * std::log(q / m) : 0.0L);
        }
        CHECK_NEAR(shares_jensen_shannon(base.data(), base_rows, low.data(), low_rows, bins),
                   (double)std::sqrt(sum / 2.0L), 1e-12);
    }
}

TEST(binned_jensen_shannon_meets_its_closed_forms) {
    const std::vector<int64_t> base{4, 0, 6, 2}, scaled{8, 0, 12, 4}, disjoint{0, 5, 0, 0};
    // shares, not counts, are compared
    CHECK_NEAR(binned_jensen_shannon(base.data(), scaled.data(), 4), 0.0, 1e-12);
    // no shared bin: the largest distance, the root of ln 2
    CHECK_NEAR(binned_jensen_shannon(base.data(), disjoint.data(), 4), std::sqrt(std::log(2.0)), 1e-12);
    // two bins of shares (1, 0) and (1/2, 1/2)
    const std::vector<int64_t> one{2, 0}, half{1, 1};
    const double expected = std::sqrt((std::log(4.0 / 3.0) + 0.5 * std::log(2.0 / 3.0) + 0.5 * std::log(2.0)) / 2.0);
    CHECK_NEAR(binned_jensen_shannon(one.data(), half.data(), 2), expected, 1e-12);
}
