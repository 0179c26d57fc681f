// Drift measures of one numeric feature: see drift_measures.h.
#include "kernels/drift_measures.h"
#include "kernels/histogram.h"
#include "kernels/ks.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zq {
namespace kernels {

namespace {

double value_at(const NumView &view, int64_t row) {
    switch (view.kind) {
    case NumKind::I8: return static_cast<const int8_t *>(view.data)[row * view.stride];
    case NumKind::I16: return static_cast<const int16_t *>(view.data)[row * view.stride];
    case NumKind::I32: return static_cast<const int32_t *>(view.data)[row * view.stride];
    case NumKind::I64: return (double)static_cast<const int64_t *>(view.data)[row * view.stride];
    case NumKind::U8: return static_cast<const uint8_t *>(view.data)[row * view.stride];
    case NumKind::U16: return static_cast<const uint16_t *>(view.data)[row * view.stride];
    case NumKind::U32: return static_cast<const uint32_t *>(view.data)[row * view.stride];
    case NumKind::U64: return (double)static_cast<const uint64_t *>(view.data)[row * view.stride];
    case NumKind::F32: return static_cast<const float *>(view.data)[row * view.stride];
    case NumKind::F64: return static_cast<const double *>(view.data)[row * view.stride];
    case NumKind::Bool: return static_cast<const uint8_t *>(view.data)[row * view.stride];
    }
    return 0.0;
}

// Whether the samples hold NaN or infinity and, for the buckets, their
// common range and sum, the samples read in place and in turn (no pass of
// this kernel copies a sample: the statistic counts fine buckets over them
// where they lie, as the measure's own calculation does).
struct Scan {
    bool nan = false, infinite = false;
    double lowest = INFINITY, highest = -INFINITY;
    long double sum = 0.0L;
};

void scan_sample(const NumView &view, bool with_range, Scan &scan) {
    for (int64_t row = 0; row < view.size && !scan.nan; ++row) {
        double value = value_at(view, row);
        scan.nan = std::isnan(value);
        scan.infinite = scan.infinite || std::isinf(value);
        if (!with_range) continue;
        scan.lowest = std::min(scan.lowest, value);
        scan.highest = std::max(scan.highest, value);
        scan.sum += value;
    }
}

// numpy's pairwise sum of a short sequence (eight partial sums for 8 to 128
// terms), so a sum of bucket terms reads as numpy's does.
double numpy_sum(const std::vector<double> &terms) {
    size_t n = terms.size();
    if (n < 8) {
        double sum = 0.0;
        for (double term : terms) sum += term;
        return sum;
    }
    if (n <= 128) {
        double partial[8];
        for (int i = 0; i < 8; ++i) partial[i] = terms[i];
        size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (int j = 0; j < 8; ++j) partial[j] += terms[i + j];
        double sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                     ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        for (; i < n; ++i) sum += terms[i];
        return sum;
    }
    size_t half = (n / 2) - ((n / 2) % 8);
    std::vector<double> left(terms.begin(), terms.begin() + (long)half), right(terms.begin() + (long)half, terms.end());
    return numpy_sum(left) + numpy_sum(right);
}

double relative_entropy(double x, double y) {
    if (x > 0 && y > 0) return x * std::log(x / y);
    if (x == 0 && y >= 0) return 0.0;
    return INFINITY;
}

// PSI and Jensen-Shannon of two samples' fractions (buckets or categories).
void fraction_measures(const std::vector<double> &expected, const std::vector<double> &actual, FeatureDrift &out) {
    size_t buckets = expected.size();
    std::vector<double> terms(buckets);
    for (size_t b = 0; b < buckets; ++b) {
        double e = expected[b] == 0.0 ? 0.0001 : expected[b];
        double a = actual[b] == 0.0 ? 0.0001 : actual[b];
        terms[b] = (e - a) * std::log(e / a);
    }
    out.psi = numpy_sum(terms);

    double total_expected = numpy_sum(expected), total_actual = numpy_sum(actual);
    std::vector<double> left(buckets), right(buckets);
    for (size_t b = 0; b < buckets; ++b) {
        double p = expected[b] / total_expected, q = actual[b] / total_actual;
        double middle = (p + q) / 2.0;
        left[b] = relative_entropy(p, middle);
        right[b] = relative_entropy(q, middle);
    }
    out.jensen_shannon = std::sqrt((numpy_sum(left) + numpy_sum(right)) / 2.0);
    out.has_fractions = true;
}

// Each count as a share of `total`.
std::vector<double> shares_of(const std::vector<int64_t> &counts, double total) {
    std::vector<double> shares(counts.size());
    for (size_t k = 0; k < counts.size(); ++k) shares[k] = total ? (double)counts[k] / total : 0.0;
    return shares;
}

double total_of(const std::vector<int64_t> &counts) {
    return (double)std::accumulate(counts.begin(), counts.end(), int64_t(0));
}

// Equal-width buckets by Scott's rule over both samples; false when the rule
// gives no usable number of edges.
bool bucket_measures(const NumView &base, const NumView &comparison, const Scan &scan, FeatureDrift &out) {
    // population deviation of both samples together (every value is finite here)
    double count = (double)(base.size + comparison.size);
    long double mean = scan.sum / count, squares = 0.0L;
    for (const NumView *sample : {&base, &comparison})
        for (int64_t row = 0; row < sample->size; ++row) {
            double value = value_at(*sample, row);
            squares += (value - mean) * (value - mean);
        }
    double sigma = (double)std::sqrt(squares / count);
    if (!scott_edges(scan.lowest, scan.highest, sigma, count, out.edges)) return false;

    // bucket fractions of each sample over its whole length
    size_t buckets = out.edges.size() - 1;
    std::vector<int64_t> counts_first(buckets, 0), counts_second(buckets, 0);
    count_buckets(base, out.edges.data(), out.edges.size(), counts_first.data());
    count_buckets(comparison, out.edges.data(), out.edges.size(), counts_second.data());
    fraction_measures(shares_of(counts_first, (double)base.size), shares_of(counts_second, (double)comparison.size),
                      out);
    return true;
}

// Category fractions, each a share of the values present (as the default
// histogram handler counts two numeric samples of categories); none when
// the two kinds cannot be compared here.
void category_measures(const NumView &base, const NumView &comparison, FeatureDrift &out) {
    CategoryCounts counts;
    if (base.kind == comparison.kind)
        count_categories(base, comparison, counts);
    else if (!count_integer_categories(base, comparison, counts))
        return;
    fraction_measures(shares_of(counts.first, total_of(counts.first)),
                      shares_of(counts.second, total_of(counts.second)), out);
}

}  // namespace

bool scott_edges(double lowest, double highest, double sigma, double rows, std::vector<double> &edges) {
    double cube_root = std::pow(rows, 0.3333333333333333);
    double bins = 1.0;
    if (sigma > 0.0) bins = (highest - lowest) / (3.49 * sigma / cube_root);
    int64_t edge_count = (int64_t)std::ceil(bins + 1.0);
    if (!(edge_count >= 2) || edge_count > 100000000) return false;
    double span = highest - lowest;
    edges.resize((size_t)edge_count);
    for (int64_t k = 0; k < edge_count; ++k) edges[(size_t)k] = ((double)k / bins) * span + lowest;
    return true;
}

void fraction_drift(const std::vector<double> &expected, const std::vector<double> &actual, FeatureDrift &out) {
    fraction_measures(expected, actual, out);
}

FeatureDrift feature_drift(const NumView &base, const NumView &comparison, bool with_ks, Binning binning) {
    FeatureDrift out;
    Scan scan;
    scan_sample(base, binning == Binning::Buckets, scan);
    scan_sample(comparison, binning == Binning::Buckets, scan);
    out.has_nan = scan.nan;
    // a missing value changes the shares (they are shares of the values
    // present) and the KS sample; such a column takes the general road, as do
    // a sample with no value and an infinite value
    if (out.has_nan || scan.infinite || base.size == 0 || comparison.size == 0) return out;
    if (binning == Binning::Buckets && !bucket_measures(base, comparison, scan, out)) return out;
    if (binning == Binning::Categories) category_measures(base, comparison, out);
    if (with_ks) out.ks_statistic = ks_two_samples(base, comparison, false).statistic;
    out.usable = true;
    return out;
}

}  // namespace kernels
}  // namespace zq
