// Two-sample kernels over sorted samples: the Kolmogorov-Smirnov statistic
// and the first Wasserstein (earth mover's) distance.
//
// Missing values (NaN) and infinities are left out of both samples. Each sample is sorted
// once (a radix sort over order-preserving integer keys) and the two sorted
// samples are merged once. Pure C++: no interpreter headers, safe to run
// without the interpreter lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "kernels/num_view.h"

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

// The order-preserving key of a double that sorted_keys gives (CompareAs::Double):
// negative values have every bit flipped, the others only the sign bit, so
// unsigned order is numeric order; -0.0 has the key of 0.0.
inline uint64_t ks_key_of_double(double x) {
    if (x == 0) x = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & (uint64_t(1) << 63)) ? ~bits : bits ^ (uint64_t(1) << 63);
}

// The double of a key of ks_key_of_double (0.0 for the key of -0.0).
inline double ks_double_of_key(uint64_t key) {
    const uint64_t bits = (key & (uint64_t(1) << 63)) ? key ^ (uint64_t(1) << 63) : ~key;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The statistic of two samples, NaN left out; sizes receive the number of
// values present in each. `parallel` false keeps the work on the calling
// thread (for callers that already run one pair per thread).
struct KsResult {
    double statistic = 0.0;
    int64_t first_size = 0, second_size = 0;
};
KsResult ks_two_samples(const NumView &first, const NumView &second, bool parallel = true);

// The statistics of several column pairs, columns run in parallel under the
// kernels' thread limit (each column pair on one thread).
std::vector<KsResult> ks_columns(const std::vector<NumView> &first, const std::vector<NumView> &second);

// ---- the statistic from bucket counts
//
// Both samples counted into buckets that follow the value order (every value
// of a bucket lies above every value of the buckets before it), by
// ks_two_samples itself or elsewhere (a cluster's grouped count). Right after
// a bucket's largest value the difference of the two empirical distribution
// functions is known from the counts alone; inside a bucket it moves by at
// most the bucket's own counts. Only the candidate buckets, whose bounds
// could beat the differences at the bucket ends, have their values walked,
// as the merge of ks_statistic walks every value: the statistic is the one
// the merge gives, from the same counts.

// The largest and smallest difference count1 / size1 - count2 / size2 seen.
struct KsExtremes {
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    void add(double difference) {
        largest = std::max(largest, difference);
        smallest = std::min(smallest, difference);
    }
    void add(const KsExtremes &other) {
        largest = std::max(largest, other.largest);
        smallest = std::min(smallest, other.smallest);
    }
    // SciPy's two-sided statistic: the larger of the largest difference and
    // of minus the smallest, clipped to [0, 1].
    double statistic() const {
        const double below = std::clamp(-smallest, 0.0, 1.0);
        return below > largest ? below : largest;
    }
};

// A bucket whose values are walked, with each sample's values below it.
struct KsCandidate {
    size_t bucket;
    int64_t before1, before2;
};

// The differences right after each non-empty bucket of [begin, end), given
// each sample's values below `begin` and the whole samples' sizes.
void ks_bucket_ends(const int64_t *counts1, const int64_t *counts2, size_t begin, size_t end, int64_t below1,
                    int64_t below2, double size1, double size2, KsExtremes &ends);

// The buckets of [begin, end) whose bounds could beat the differences
// `ends` at every bucket end, appended to `out` in bucket order.
void ks_bucket_candidates(const int64_t *counts1, const int64_t *counts2, size_t begin, size_t end, int64_t below1,
                          int64_t below2, double size1, double size2, const KsExtremes &ends,
                          std::vector<KsCandidate> &out);

// Walks the values of the candidates into `extremes`: keys[side] holds, for
// each value of a candidate bucket in that sample, the candidate's index in
// `candidates` and the value's comparison key, sorted.
void ks_walk_candidates(const std::vector<std::pair<uint32_t, uint64_t>> keys[2],
                        const std::vector<KsCandidate> &candidates, double size1, double size2, KsExtremes &extremes);

// The rows of one sample at one value of a candidate, counted elsewhere (a
// cluster's tasks): the value's comparison key, and its rows times two plus
// the sample (0 the first, 1 the second).
struct KsCountedValue {
    uint64_t key;
    uint64_t rows_and_side;
};

// Walks the counted values of one candidate as ks_walk_candidates walks its
// rows: `values` sorted by key (a value may come in several pieces), before1
// and before2 each sample's values below the candidate, size1 and size2 the
// samples' sizes.
void ks_walk_counted(const KsCountedValue *values, size_t count, int64_t before1, int64_t before2, double size1,
                     double size2, KsExtremes &extremes);

// Sorts `count` counted values by key (the order of values of one key left
// open: the walk adds up a key's pieces whatever their order). Many values
// of keys spanning a short interval (one candidate's values) are sorted by
// radix over the bits in which their keys differ from the smallest, in
// `scratch` (resized to `count`), in a few passes where a comparison sort
// takes log2(count); few values by comparison.
void ks_sort_counted(KsCountedValue *values, size_t count, std::vector<KsCountedValue> &scratch);

// Two samples counted elsewhere: `counts1` and `counts2` hold each sample's
// values per bucket (`buckets` of them, in value order), `size1` and `size2`
// their totals. The scan finds the differences at the bucket ends and the
// candidate buckets; the statistic is then finished from the rows of the
// candidates (row i of `values` is in bucket `buckets[i]` of sample `sides[i]`,
// 0 the first and 1 the second), compared as `as`.
struct KsBucketScan {
    KsExtremes ends;
    std::vector<KsCandidate> candidates;
    double size1 = 0.0, size2 = 0.0;
};
KsBucketScan ks_scan_counts(const int64_t *counts1, const int64_t *counts2, size_t buckets, int64_t size1,
                            int64_t size2);
double ks_finish_candidates(const KsBucketScan &scan, const NumView &values, const int64_t *buckets,
                            const int64_t *sides, CompareAs as);

// The first Wasserstein distance between the empirical distributions of two
// samples of doubles (NaN left out): the sum over the merged sorted values of
// |cdf1 - cdf2| times the gap to the next value. NaN when either sample holds
// no value.
double earth_mover_distance(const NumView &first, const NumView &second);

// The same distance of two samples given sorted ascending, finite and with
// no negative zero (the order and values earth_mover_distance sorts them
// into); `merged` and `terms` are the caller's working memory, kept from one
// call to the next.
double earth_mover_of_sorted(const double *u, size_t n1, const double *v, size_t n2, std::vector<double> &merged,
                             std::vector<double> &terms);

}  // namespace kernels
}  // namespace zq
