// Drift measures of one numeric feature: see drift_measures.h.
#include "kernels/drift_measures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// The non-NaN values of a sample, and whether it held NaN or infinity.
struct Values {
    std::vector<double> finite;
    bool nan = false, infinite = false;
};

Values values_of(const NumView &view) {
    Values out;
    out.finite.reserve((size_t)view.size);
    for (int64_t row = 0; row < view.size; ++row) {
        double value = value_at(view, row);
        if (std::isnan(value)) {
            out.nan = true;
            continue;
        }
        if (std::isinf(value)) out.infinite = true;
        out.finite.push_back(value);
    }
    return out;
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

// Order-preserving unsigned keys of doubles (no NaN): equal values get equal
// keys (-0.0 is read as 0.0).
void to_keys(const std::vector<double> &values, std::vector<uint64_t> &keys) {
    keys.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        double value = values[i] == 0.0 ? 0.0 : values[i];
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        keys[i] = (bits & 0x8000000000000000ULL) ? ~bits : (bits | 0x8000000000000000ULL);
    }
}

// Least-significant-digit radix sort, 11 bits a pass; a pass whose digit is
// the same for every key is skipped.
void radix_sort(std::vector<uint64_t> &keys) {
    if (keys.size() < 2) return;
    const int bits = 11, passes = 6;
    const size_t buckets = size_t(1) << bits;
    std::vector<uint64_t> scratch(keys.size());
    std::vector<size_t> counts(buckets);
    for (int pass = 0; pass < passes; ++pass) {
        int shift = pass * bits;
        std::fill(counts.begin(), counts.end(), 0);
        for (uint64_t key : keys) ++counts[(key >> shift) & (buckets - 1)];
        if (counts[(keys[0] >> shift) & (buckets - 1)] == keys.size()) continue;
        size_t position = 0;
        for (size_t &count : counts) {
            size_t here = count;
            count = position;
            position += here;
        }
        for (uint64_t key : keys) scratch[counts[(key >> shift) & (buckets - 1)]++] = key;
        keys.swap(scratch);
    }
}

// The largest distance between the two empirical distribution functions,
// read at every value of both samples (after all values equal to it).
double ks_statistic(const std::vector<double> &first_values, const std::vector<double> &second_values) {
    std::vector<uint64_t> first, second;
    to_keys(first_values, first);
    to_keys(second_values, second);
    radix_sort(first);
    radix_sort(second);
    double n1 = (double)first.size(), n2 = (double)second.size();
    size_t i = 0, j = 0;
    double largest = 0.0, smallest = 0.0;
    while (i < first.size() || j < second.size()) {
        uint64_t value;
        if (j >= second.size() || (i < first.size() && first[i] <= second[j]))
            value = first[i];
        else
            value = second[j];
        while (i < first.size() && first[i] <= value) ++i;
        while (j < second.size() && second[j] <= value) ++j;
        double difference = (double)i / n1 - (double)j / n2;
        largest = std::max(largest, difference);
        smallest = std::min(smallest, difference);
    }
    double below = std::min(1.0, std::max(0.0, -smallest));
    return below > largest ? below : largest;
}

}  // namespace

FeatureDrift feature_drift(const NumView &base, const NumView &comparison, bool with_ks, bool with_histogram) {
    FeatureDrift out;
    Values first = values_of(base), second = values_of(comparison);
    out.has_nan = first.nan || second.nan;
    // a missing value changes the shares (they are shares of the values
    // present) and the KS sample; such a column takes the general road, as do
    // a sample with no value and an infinite value
    if (out.has_nan || first.infinite || second.infinite || first.finite.empty() || second.finite.empty())
        return out;
    if (!with_histogram) {
        if (with_ks && !out.has_nan && !first.finite.empty() && !second.finite.empty())
            out.ks_statistic = ks_statistic(first.finite, second.finite);
        out.usable = true;
        return out;
    }
    // range and population deviation of both samples together
    double lowest = INFINITY, highest = -INFINITY;
    long double sum = 0.0L;
    for (const std::vector<double> *sample : {&first.finite, &second.finite})
        for (double value : *sample) {
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
            sum += value;
        }
    double count = (double)(first.finite.size() + second.finite.size());
    long double mean = sum / count, squares = 0.0L;
    for (const std::vector<double> *sample : {&first.finite, &second.finite})
        for (double value : *sample) squares += (value - mean) * (value - mean);
    double sigma = (double)std::sqrt(squares / count);
    double rows = (double)(base.size + comparison.size);
    double cube_root = std::pow(rows, 0.3333333333333333);
    double bins = 1.0;
    if (sigma > 0.0) bins = (highest - lowest) / (3.49 * sigma / cube_root);
    int64_t edge_count = (int64_t)std::ceil(bins + 1.0);
    if (!(edge_count >= 2) || edge_count > 100000000) return out;
    double span = highest - lowest;
    out.edges.resize((size_t)edge_count);
    for (int64_t k = 0; k < edge_count; ++k) out.edges[(size_t)k] = ((double)k / bins) * span + lowest;

    // bucket fractions of each sample over its whole length
    size_t buckets = out.edges.size() - 1;
    std::vector<int64_t> counts_first(buckets, 0), counts_second(buckets, 0);
    count_buckets(base, out.edges.data(), out.edges.size(), counts_first.data());
    count_buckets(comparison, out.edges.data(), out.edges.size(), counts_second.data());
    std::vector<double> expected(buckets), actual(buckets);
    for (size_t b = 0; b < buckets; ++b) {
        expected[b] = base.size ? (double)counts_first[b] / (double)base.size : 0.0;
        actual[b] = comparison.size ? (double)counts_second[b] / (double)comparison.size : 0.0;
    }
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

    if (with_ks && !out.has_nan && !first.finite.empty() && !second.finite.empty())
        out.ks_statistic = ks_statistic(first.finite, second.finite);
    out.usable = true;
    return out;
}

}  // namespace kernels
}  // namespace zq
