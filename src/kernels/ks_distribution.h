// The p-value of the two-sided two-sample Kolmogorov-Smirnov test, as SciPy's
// ks_2samp gives it with method "auto", computed natively:
// - samples of at most 10,000 values each: the exact distribution of the
//   statistic (Hodges' lattice-path count; for equal sizes the alternating
//   binomial sum), with the statistic read as a whole number of steps of
//   1 / lcm(n1, n2);
// - larger samples: the one-sample two-sided Kolmogorov distribution of
//   n = n1 * n2 / (n1 + n2) rounded half to even, by Simard and L'Ecuyer's
//   choice of method per region (Ruben-Gambino's closed forms, Durbin's
//   matrix in Marsaglia-Tsang-Wang's form, Pomeranz's recursion, Pelz-Good's
//   series, and twice Smirnov's one-sided exact sum).
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <cstdint>

namespace zq {
namespace kernels {

// The one-sided Smirnov survival function P(D+_n >= x): the exact
// Birnbaum-Tingey sum, summed around its largest term in extended precision.
double smirnov_sf(int64_t n, double x);

// The survival function P(D_n > x) of the two-sided one-sample Kolmogorov
// statistic of a sample of n values (n >= 1).
double kolmogorov_sf(int64_t n, double x);

// The exact two-sided p-value of a two-sample statistic. Sets `statistic` to
// the statistic as a whole number of lattice steps; false when the exact
// computation fails numerically (the caller then takes the asymptotic one).
bool ks_exact_p_value(int64_t first_size, int64_t second_size, double &statistic, double &p_value);

// Where ks_p_value walks the exact lattice (both sizes at most 10,000 and
// unequal, a statistic of at least one lattice step), true, with the
// logarithms of a proven lower and upper bound of the exact p-value (see the
// source), read without the lattice; else false (the p-value takes one of
// the cheap roads: 1, the equal-size sum or the asymptotic distribution).
// The lattice computes the p-value to a relative error far below a factor of
// 2 (each cell a weighted mean of two earlier ones, along a chain of at most
// m + n cells; cells below the normal numbers add no more than about
// 1e-319), so wherever the bounds are normal numbers, a value the lattice
// gives lies within a factor of 2 of them; nor does the lattice ever give
// way to the asymptotic p-value (a rounded weighted mean of values in
// [0, 1] stays in [0, 1]).
bool ks_lattice_log_bounds(double statistic, int64_t first_size, int64_t second_size, double &log_lower,
                           double &log_upper);

// One of those bounds (the upper one with `upper`), the same value as
// ks_lattice_log_bounds gives, at the cost of that one alone (the upper
// bound is a closed form; the lower one sums two tails of a hypergeometric
// law).
bool ks_lattice_log_bound(double statistic, int64_t first_size, int64_t second_size, bool upper, double &log_bound);

// How a p-value was reached: exactly, asymptotically, or asymptotically
// after the exact computation failed (SciPy then warns).
enum class KsMethod { Exact, Asymptotic, ExactFailed };

// The two-sided p-value of ks_2samp(method="asymp") for the statistic of two
// samples of these sizes: SciPy's kstwo.sf at the rounded effective size,
// clipped to [0, 1]; NaN when the effective size rounds below 1 or the
// statistic is NaN.
double ks_asymptotic_p_value(double statistic, int64_t first_size, int64_t second_size);

// The two-sided p-value of ks_2samp(method="auto") for the statistic of two
// samples of these sizes, clipped to [0, 1]; NaN when either is empty.
double ks_p_value(double statistic, int64_t first_size, int64_t second_size, KsMethod *method = nullptr);

}  // namespace kernels
}  // namespace zq
