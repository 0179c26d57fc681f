// Two-sample tests from distinct values with counts (see distribution_tests.h).
#include "kernels/distribution_tests.h"

#include <cmath>
#include <limits>

namespace zq {
namespace kernels {

namespace {
// Marks a statistic that is undefined. The skewness, kurtosis and Anderson-Darling functions test
// for such input and return it, while levene_statistic has no test and lets its division give inf
// or NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Takes three passes, since the central moments need the finished mean and the last sum needs the
// finished deviation_mean. Values {1, 3} with counts {3, 1} give mean 1.5, m2 0.75, deviation_mean
// 0.75 and deviation_squares 3 * 0.25^2 + 0.75^2 = 0.75.
SideMoments side_moments(const double *values, const int64_t *counts, size_t size) {
    SideMoments out;
    long double n = 0.0L, sum = 0.0L;
    for (size_t i = 0; i < size; ++i) {
        n += (long double)counts[i];
        sum += (long double)counts[i] * (long double)values[i];
    }
    out.count = (double)n;
    // An empty side keeps its zero defaults instead of dividing 0 by 0.
    if (n == 0.0L) return out;
    const long double mean = sum / n;
    out.mean = (double)mean;
    long double m2 = 0.0L, m3 = 0.0L, m4 = 0.0L, absolute = 0.0L;
    for (size_t i = 0; i < size; ++i) {
        const long double c = (long double)counts[i], d = (long double)values[i] - mean;
        m2 += c * d * d;
        m3 += c * d * d * d;
        m4 += c * d * d * d * d;
        absolute += c * std::fabs(d);
    }
    out.m2 = (double)(m2 / n);
    out.m3 = (double)(m3 / n);
    out.m4 = (double)(m4 / n);
    const long double deviation_mean = absolute / n;
    out.deviation_mean = (double)deviation_mean;
    long double squares = 0.0L;
    for (size_t i = 0; i < size; ++i) {
        const long double z = std::fabs((long double)values[i] - mean) - deviation_mean;
        squares += (long double)counts[i] * z * z;
    }
    out.deviation_squares = (double)squares;
    return out;
}

namespace {
bool constant(const SideMoments &side) {
    const double bound = std::numeric_limits<double>::epsilon() * side.mean;
    // Written as a negated "greater than" so that a NaN variance also counts as constant, and so
    // does a variance of 0 around a mean of 0.
    return !(side.m2 > bound * bound);
}
}  // namespace

double skewness(const SideMoments &side) {
    if (side.count == 0.0 || constant(side)) return kNaN;
    return side.m3 / std::pow(side.m2, 1.5);
}

double excess_kurtosis(const SideMoments &side) {
    if (side.count == 0.0 || constant(side)) return kNaN;
    return side.m4 / (side.m2 * side.m2) - 3.0;
}

double levene_statistic(const SideMoments &first, const SideMoments &second) {
    const double total = first.count + second.count;
    const double grand = (first.count * first.deviation_mean + second.count * second.deviation_mean) / total;
    const double a = first.deviation_mean - grand, b = second.deviation_mean - grand;
    // With two sides the formula's factor (N - k) / (k - 1) is just total - 2. Counts 4 and 4,
    // deviation means 1 and 2 and squares 2 and 2 give 6 * 2 / 4 = 3.
    const double numerator = (total - 2.0) * (first.count * a * a + second.count * b * b);
    const double denominator = first.deviation_squares + second.deviation_squares;
    return numerator / denominator;
}

AndersonSums anderson_darling_sums(const int64_t *first, const int64_t *second, size_t size) {
    AndersonSums out;
    // The totals come first because every term below depends on both sides' full counts.
    for (size_t j = 0; j < size; ++j) {
        out.counts[0] += first[j];
        out.counts[1] += second[j];
        if (first[j] + second[j] > 0) ++out.distinct;
    }
    if (out.counts[0] == 0 || out.counts[1] == 0) return out;
    const long double n[2] = {(long double)out.counts[0], (long double)out.counts[1]};
    const long double N = n[0] + n[1];
    // A2akN: per distinct value z_j, B_j the pooled midrank count and M_ij
    // side i's, each below z_j plus half of those equal to it
    long double below[2] = {0.0L, 0.0L}, pooled_below = 0.0L, sums[2] = {0.0L, 0.0L};
    const int64_t *counts[2] = {first, second};
    for (size_t j = 0; j < size; ++j) {
        const long double f0 = (long double)first[j], f1 = (long double)second[j], l = f0 + f1;
        // A value neither side holds must be skipped: ahead of the first held value B is 0, so its
        // term would be 0 / 0 and turn both sums into NaN.
        if (l == 0.0L) continue;
        const long double B = pooled_below + l / 2.0L;
        // Positive whenever another distinct value is held, and 0 when one value makes up the
        // whole pool. The standardising step rejects that case through `distinct`.
        const long double denominator = B * (N - B) - N * l / 4.0L;
        for (int i = 0; i < 2; ++i) {
            const long double f = (long double)counts[i][j];
            const long double M = below[i] + f / 2.0L;
            const long double spread = N * M - B * n[i];
            sums[i] += l / N * spread * spread / denominator;
            // Added only after M is taken, so that `below` excludes the current value's own rows.
            below[i] += f;
        }
        pooled_below += l;
    }
    out.sums[0] = (double)sums[0];
    out.sums[1] = (double)sums[1];
    return out;
}

double anderson_darling_standardised(const AndersonSums &sums) {
    if (sums.counts[0] <= 0 || sums.counts[1] <= 0 || sums.distinct < 2) return kNaN;
    const long double n[2] = {(long double)sums.counts[0], (long double)sums.counts[1]};
    const long double N = n[0] + n[1];
    long double statistic = ((long double)sums.sums[0] / n[0] + (long double)sums.sums[1] / n[1]) * (N - 1.0L) / N;
    // the variance of the statistic under the null hypothesis (k = 2)
    const long double H = 1.0L / n[0] + 1.0L / n[1];
    long double running = 0.0L, g = 0.0L;  // running: sum of 1/m for m from N - 1 down
    const int64_t total = sums.counts[0] + sums.counts[1];
    // One pass builds both the harmonic sum and the double sum g, in time linear in the pooled row
    // count. For total = 5, running goes 1/4, 7/12, 13/12 and g adds these over 2, 3 and 4, about
    // 0.590.
    for (int64_t m = total - 1, t = 0; m > 1; --m, ++t) {
        running += 1.0L / (long double)m;
        g += running / (long double)(t + 2);
    }
    // The loop stops at m = 2, so the term 1/1 is added here.
    const long double h = running + 1.0L;
    const long double k = 2.0L;
    const long double a = (4 * g - 6) * (k - 1) + (10 - 6 * g) * H;
    const long double b = (2 * g - 4) * k * k + 8 * h * k + (2 * g - 14 * h - 4) * H - 8 * h + 4 * g - 6;
    const long double c = (6 * h + 2 * g - 2) * k * k + (4 * h - 4 * g + 6) * k + (2 * h - 6) * H + 4 * h;
    const long double d = (2 * h + 6) * k * k - 4 * h * k;
    const long double sigmasq = (a * N * N * N + b * N * N + c * N + d) / ((N - 1.0L) * (N - 2.0L) * (N - 3.0L));
    // k - 1 is the statistic's mean under the null hypothesis.
    return (double)((statistic - (k - 1)) / std::sqrt(sigmasq));
}

// The statistic depends on ranks alone, so the order of the entries stands in for the values. A
// value split over two entries would count as two distinct ones.
double anderson_darling_standardised(const double *values, const int64_t *first, const int64_t *second, size_t size) {
    (void)values;
    return anderson_darling_standardised(anderson_darling_sums(first, second, size));
}

}  // namespace kernels
}  // namespace zq
