// Two-sample tests of a numeric column from its distinct values with each
// side's count: the moments behind skewness, kurtosis and Levene's test
// (centred on each side's mean), and the k-sample Anderson-Darling statistic
// of two samples (midranks, Scholz and Stephens' A2akN and its standardised
// form). Sums run in long double, so the results agree with the formulas over
// every value to a few units in the last place of a double.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

// One side's moments about its own mean: `count` values, central moments
// m2, m3, m4 (sums of powers of deviations over count), the mean absolute
// deviation and the sum of squared deviations of the absolute deviations from
// it (Levene's within-side sum).
struct SideMoments {
    double count = 0.0, mean = 0.0, m2 = 0.0, m3 = 0.0, m4 = 0.0;
    double deviation_mean = 0.0, deviation_squares = 0.0;
};

// The moments of the values[i] held counts[i] times (size entries).
SideMoments side_moments(const double *values, const int64_t *counts, size_t size);

// Skewness and excess kurtosis (biased), NaN where the variance is no more
// than (resolution * mean)^2, as SciPy judges a constant sample.
double skewness(const SideMoments &side);
double excess_kurtosis(const SideMoments &side);

// Levene's W statistic of two sides (each centred on its mean); inf or NaN
// where the within-side sum is 0, as the formula gives.
double levene_statistic(const SideMoments &first, const SideMoments &second);

// The standardised k-sample Anderson-Darling statistic of two samples over
// their distinct values (ascending, `size` entries, each side's count; a count
// may be 0), with midranks for ties. Needs both sides non-empty and at least
// two distinct values (else NaN).
double anderson_darling_standardised(const double *values, const int64_t *first, const int64_t *second, size_t size);

// The same in two steps, for a back end that sums the per-value terms where
// the values are: each side's sum over the distinct values z_j of
//   l_j / N * (N * M_ij - B_j * n_i)^2 / (B_j * (N - B_j) - N * l_j / 4)
// (l_j the pooled count of z_j, B_j the pooled count below z_j plus l_j / 2,
// M_ij side i's alike, n_i side i's count, N both sides'), the two counts and
// the number of distinct values held; then the standardised statistic of them.
struct AndersonSums {
    double sums[2] = {0.0, 0.0};
    int64_t counts[2] = {0, 0};
    int64_t distinct = 0;
};
AndersonSums anderson_darling_sums(const int64_t *first, const int64_t *second, size_t size);
double anderson_darling_standardised(const AndersonSums &sums);

}  // namespace kernels
}  // namespace zq
