// Two-sample kernels over sorted samples: the Kolmogorov-Smirnov statistic
// and the first Wasserstein (earth mover's) distance.
//
// Missing values (NaN) and infinities are left out of both samples. Each sample is sorted
// once (a radix sort over order-preserving integer keys) and the two sorted
// samples are merged once. Pure C++: no interpreter headers, safe to run
// without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/histogram.h"

namespace zq {
namespace kernels {

// How the values of two samples compare: as signed integers (both samples
// integer or boolean, no uint64), as unsigned integers (both uint64), or as
// doubles (anything else, as numpy joins the two kinds).
enum class CompareAs { Signed, Unsigned, Double };
CompareAs compare_kind(NumKind first, NumKind second);

// The values of `v` that are present, as sorted order-preserving keys of
// the comparison `as`: NaN left out, -0.0 equal to 0.0.
void sorted_keys(const NumView &v, CompareAs as, std::vector<uint64_t> &keys);

// The two-sided statistic of two sorted key sequences exactly as SciPy
// computes it from the empirical distribution functions: the largest of
// cdf1 - cdf2 and of -(cdf1 - cdf2) clipped at 0, with cdf_k = count / n_k
// evaluated at every value of either sample. NaN when either is empty.
double ks_statistic(const std::vector<uint64_t> &first, const std::vector<uint64_t> &second);

// The statistic of two samples, NaN left out; sizes receive the number of
// values present in each.
struct KsResult {
    double statistic = 0.0;
    int64_t first_size = 0, second_size = 0;
};
KsResult ks_two_samples(const NumView &first, const NumView &second);

// The statistics of several column pairs, columns run in parallel under the
// kernels' thread limit (each column pair on one thread).
std::vector<KsResult> ks_columns(const std::vector<NumView> &first, const std::vector<NumView> &second);

// The first Wasserstein distance between the empirical distributions of two
// samples of doubles (NaN left out): the sum over the merged sorted values of
// |cdf1 - cdf2| times the gap to the next value. NaN when either sample holds
// no value.
double earth_mover_distance(const NumView &first, const NumView &second);

}  // namespace kernels
}  // namespace zq
