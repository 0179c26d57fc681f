// Two-sample kernels over sorted samples: see ks.h.
#include "kernels/ks.h"
#include "kernels/cpu_features.h"
#include "kernels/histogram.h"
#include "kernels/num_dispatch.h"
#include "kernels/pairwise_sum.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace zq {
namespace kernels {

namespace {

constexpr uint64_t SIGN_BIT = uint64_t(1) << 63;

// An order-preserving key of a double: negative values have every bit
// flipped, the others only the sign bit, so unsigned order is numeric order.
inline uint64_t key_of_double(double x) { return ks_key_of_double(x); }

inline double double_of_key(uint64_t key) { return ks_double_of_key(key); }

// The keys of the values present in `v`, unsorted.
template <class T>
void collect_keys(const NumView &v, CompareAs as, std::vector<uint64_t> &keys) {
    keys.clear();
    keys.reserve(static_cast<size_t>(v.size));
    for (int64_t i = 0; i < v.size; ++i) {
        const T x = item<T>(v, i);
        if (as == CompareAs::Double) {
            const double d = static_cast<double>(x);
            if (!std::isfinite(d)) continue;  // a missing value, or an infinity, left out as missing values are
            keys.push_back(key_of_double(d));
        } else if (as == CompareAs::Signed) {
            keys.push_back(static_cast<uint64_t>(static_cast<int64_t>(x)) ^ SIGN_BIT);
        } else {
            keys.push_back(static_cast<uint64_t>(x));
        }
    }
}

// Working memory of the sorts of both samples of a pair: the keys and a
// buffer for each side (the two sides may sort at once).
struct SortScratch {
    std::vector<uint64_t> keys[2], buffers[2];
};

// The working memory of one call that measures several column pairs, each
// piece kept from one column to the next (fresh buffers of this size would
// cost a page fault per 4 KiB, which threads taking them at once queue for)
// and handed back with the call.
class ScratchShelf {
public:
    std::unique_ptr<SortScratch> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.empty()) return std::make_unique<SortScratch>();
        std::unique_ptr<SortScratch> piece = std::move(kept_.back());
        kept_.pop_back();
        return piece;
    }
    void give_back(std::unique_ptr<SortScratch> piece) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.push_back(std::move(piece));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<SortScratch>> kept_;
};

// Least-significant-digit radix sort, 11-bit digits (a digit's buckets stay
// in cache); a digit that every key shares takes no pass.
void radix_sort(std::vector<uint64_t> &keys, std::vector<uint64_t> &buffer) {
    const size_t n = keys.size();
    if (n < 512 || n >= (size_t(1) << 32)) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    constexpr int BITS = 11, DIGITS = 6;
    constexpr size_t RADIX = size_t(1) << BITS;
    constexpr uint64_t MASK = RADIX - 1;
    // the digits' histograms, kept per thread between calls (zeroed here)
    thread_local std::vector<uint32_t> counts;
    counts.assign(DIGITS * RADIX, 0);
    for (uint64_t key : keys)
        for (int d = 0; d < DIGITS; ++d) ++counts[static_cast<size_t>(d) * RADIX + ((key >> (BITS * d)) & MASK)];
    if (buffer.size() < n) buffer.resize(n);
    uint64_t *from = keys.data(), *to = buffer.data();
    for (int d = 0; d < DIGITS; ++d) {
        uint32_t *count = counts.data() + static_cast<size_t>(d) * RADIX;
        const int shift = BITS * d;
        if (count[(keys[0] >> shift) & MASK] == n) continue;  // every key shares this digit
        uint32_t offset = 0;
        for (size_t b = 0; b < RADIX; ++b) {
            uint32_t c = count[b];
            count[b] = offset;
            offset += c;
        }
        for (size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & MASK]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys.data()) std::memcpy(keys.data(), from, n * sizeof(uint64_t));
}

// Samples this large sort on two threads; smaller ones are done before a
// thread would have started.
constexpr int64_t PARALLEL_SORT_MIN = int64_t(1) << 16;

// The keys of the values present in `v`, sorted.
void sort_keys(const NumView &v, CompareAs as, std::vector<uint64_t> &keys, std::vector<uint64_t> &buffer) {
    dispatch_kind(v.kind, [&](auto tag) {
        collect_keys<decltype(tag)>(v, as, keys);
        return 0;
    });
    radix_sort(keys, buffer);
}

// The sorted keys of both samples (into scratch.keys), sorted side by side
// when `parallel`.
void sort_both(const NumView &first, const NumView &second, CompareAs as, bool parallel, SortScratch &scratch) {
    const NumView *views[2] = {&first, &second};
    auto sort_one = [&](size_t side) { sort_keys(*views[side], as, scratch.keys[side], scratch.buffers[side]); };
    if (parallel && first.size + second.size >= PARALLEL_SORT_MIN)
        parallel_for(2, sort_one);
    else
        for (size_t side = 0; side < 2; ++side) sort_one(side);
}

// ---- the statistic without a full sort
//
// Both samples are counted into fine buckets of equal width over their
// common finite range (a bucket holds a contiguous range of values, so equal
// values share one). Right after a bucket's largest value, the difference of
// the two empirical distribution functions is known from the counts alone;
// inside a bucket it can move by at most the bucket's own counts. Only the
// buckets whose bounds could beat the best difference seen at the bucket
// ends are sorted and walked value by value, exactly as the merge walks every
// value. The statistic is the one the merge gives, from the same counts.

// The buckets number a power of two between 2^10 and 2^16, about
// VALUES_PER_BUCKET values to a bucket: the tables of counts are walked
// whole several times, so at a few hundred thousand values more buckets
// cost more than the fewer candidate values they save.
constexpr int FEWEST_BUCKET_BITS = 10, MOST_BUCKET_BITS = 16;
constexpr int64_t VALUES_PER_BUCKET = 16;
size_t bucket_count(int64_t values) {
    int bits = FEWEST_BUCKET_BITS;
    while (bits < MOST_BUCKET_BITS && (int64_t(1) << (bits + 1)) * VALUES_PER_BUCKET <= values) ++bits;
    return size_t(1) << bits;
}
// Below this many values in both samples the sort is as quick.
constexpr int64_t BUCKETED_MIN = int64_t(1) << 15;
// Each thread takes at least this many values (a part's own table of counts
// is cleared and added up whole).
constexpr int64_t PART_VALUES_MIN = int64_t(1) << 16;

// A value the double comparison keeps: NaN and both infinities are left
// out, as the sort does (x - x is NaN for all three).
inline bool counted_double(double x) { return x - x == 0; }

// Calls visit(value as double, row) for every present value of rows
// [begin, end) of `v` (NaN and the infinities are left out in the double
// comparison, at every sample size).
template <class Visit>
void visit_present(const NumView &v, CompareAs as, int64_t begin, int64_t end, Visit &&visit) {
    dispatch_kind(v.kind, [&](auto tag) {
        using T = decltype(tag);
        for (int64_t i = begin; i < end; ++i) {
            const double x = static_cast<double>(item<T>(v, i));
            if (as == CompareAs::Double && !counted_double(x)) continue;
            visit(x, i);
        }
        return 0;
    });
}

// The comparison key of row i of `v` (see collect_keys).
uint64_t key_at(const NumView &v, CompareAs as, int64_t i) {
    return dispatch_kind(v.kind, [&](auto tag) -> uint64_t {
        using T = decltype(tag);
        const T x = item<T>(v, i);
        if (as == CompareAs::Double) return key_of_double(static_cast<double>(x));
        if (as == CompareAs::Signed) return static_cast<uint64_t>(static_cast<int64_t>(x)) ^ SIGN_BIT;
        return static_cast<uint64_t>(x);
    });
}

// What a bucket's values can do to the difference: below its first value the
// counts are those below it; right after its last value, those below plus
// its own. A bucket of one value moves the difference once, to the value
// right after it, so only buckets of two or more values are candidates.
constexpr double CANDIDATE_SLACK = 1e-9;

}  // namespace

void ks_bucket_ends(const int64_t *counts1, const int64_t *counts2, size_t begin, size_t end, int64_t below1,
                    int64_t below2, double size1, double size2, KsExtremes &ends) {
    KsExtremes found;
    for (size_t b = begin; b < end; ++b) {
        if (counts1[b] + counts2[b] == 0) continue;
        below1 += counts1[b];
        below2 += counts2[b];
        found.add((double)below1 / size1 - (double)below2 / size2);
    }
    ends = found;
}

void ks_bucket_candidates(const int64_t *counts1, const int64_t *counts2, size_t begin, size_t end, int64_t below1,
                          int64_t below2, double size1, double size2, const KsExtremes &ends,
                          std::vector<KsCandidate> &out) {
    // only the two-sided statistic is wanted: a bucket is walked where a
    // difference inside it could pass the statistic of the ends on either
    // side (one that only passes the largest or the smallest difference
    // cannot change the statistic, and with two close samples nearly every
    // bucket would)
    const double statistic = ends.statistic();
    for (size_t b = begin; b < end; ++b) {
        const int64_t c1 = counts1[b], c2 = counts2[b];
        if (c1 + c2 == 0) continue;
        const double upper = (double)(below1 + c1) / size1 - (double)below2 / size2;
        const double lower = (double)below1 / size1 - (double)(below2 + c2) / size2;
        if (c1 + c2 > 1 && (upper > statistic - CANDIDATE_SLACK || lower < -statistic + CANDIDATE_SLACK))
            out.push_back({b, below1, below2});
        below1 += c1;
        below2 += c2;
    }
}

void ks_walk_candidates(const std::vector<std::pair<uint32_t, uint64_t>> keys[2],
                        const std::vector<KsCandidate> &candidates, double size1, double size2, KsExtremes &extremes) {
    size_t i = 0, j = 0;
    const size_t n1 = keys[0].size(), n2 = keys[1].size();
    for (size_t slot = 0; slot < candidates.size(); ++slot) {
        int64_t count1 = candidates[slot].before1, count2 = candidates[slot].before2;
        while ((i < n1 && keys[0][i].first == slot) || (j < n2 && keys[1][j].first == slot)) {
            const bool from_first = i < n1 && keys[0][i].first == slot &&
                                    !(j < n2 && keys[1][j].first == slot && keys[1][j].second < keys[0][i].second);
            const uint64_t value = from_first ? keys[0][i].second : keys[1][j].second;
            while (i < n1 && keys[0][i].first == slot && keys[0][i].second == value) ++i, ++count1;
            while (j < n2 && keys[1][j].first == slot && keys[1][j].second == value) ++j, ++count2;
            extremes.add((double)count1 / size1 - (double)count2 / size2);
        }
    }
}

void ks_walk_counted(const KsCountedValue *values, size_t count, int64_t before1, int64_t before2, double size1,
                     double size2, KsExtremes &extremes) {
    int64_t counts[2] = {before1, before2};
    for (size_t i = 0; i < count;) {
        const uint64_t key = values[i].key;
        for (; i < count && values[i].key == key; ++i)
            counts[values[i].rows_and_side & 1] += (int64_t)(values[i].rows_and_side >> 1);
        extremes.add((double)counts[0] / size1 - (double)counts[1] / size2);
    }
}

void ks_sort_counted(KsCountedValue *values, size_t count, std::vector<KsCountedValue> &scratch) {
    const auto by_key = [](const KsCountedValue &a, const KsCountedValue &b) { return a.key < b.key; };
    constexpr size_t kRadixFrom = 256;  // below: a comparison sort costs less than the histograms
    if (count < kRadixFrom) {
        std::sort(values, values + count, by_key);
        return;
    }
    uint64_t lowest = values[0].key, highest = values[0].key;
    for (size_t i = 1; i < count; ++i) {
        lowest = std::min(lowest, values[i].key);
        highest = std::max(highest, values[i].key);
    }
    const uint64_t span = highest - lowest;
    if (span == 0) return;  // one key
    // digits of 11 bits over the bits of the span, every digit's histogram
    // counted in one read; a digit every value shares is passed over
    constexpr unsigned kDigitBits = 11;
    constexpr size_t kDigits = size_t(1) << kDigitBits;
    unsigned bits = 0;
    while (bits < 64 && (span >> bits) != 0) ++bits;
    const unsigned passes = (bits + kDigitBits - 1) / kDigitBits;
    // called per cell: the histograms are kept per thread between calls
    thread_local std::vector<size_t> histograms;
    histograms.assign((size_t)passes * kDigits, 0);
    for (size_t i = 0; i < count; ++i) {
        const uint64_t offset = values[i].key - lowest;
        for (unsigned p = 0; p < passes; ++p) ++histograms[p * kDigits + ((offset >> (p * kDigitBits)) & (kDigits - 1))];
    }
    scratch.resize(count);
    KsCountedValue *from = values, *to = scratch.data();
    for (unsigned p = 0; p < passes; ++p) {
        size_t *starts = histograms.data() + (size_t)p * kDigits;
        const uint64_t first_digit = ((from[0].key - lowest) >> (p * kDigitBits)) & (kDigits - 1);
        if (starts[first_digit] == count) continue;
        size_t at = 0;
        for (size_t d = 0; d < kDigits; ++d) {
            const size_t here = starts[d];
            starts[d] = at;
            at += here;
        }
        const unsigned shift = p * kDigitBits;
        for (size_t i = 0; i < count; ++i) to[starts[((from[i].key - lowest) >> shift) & (kDigits - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != values) std::copy(from, from + count, values);
}

KsBucketScan ks_scan_counts(const int64_t *counts1, const int64_t *counts2, size_t buckets, int64_t size1,
                            int64_t size2) {
    KsBucketScan scan;
    scan.size1 = (double)size1;
    scan.size2 = (double)size2;
    ks_bucket_ends(counts1, counts2, 0, buckets, 0, 0, scan.size1, scan.size2, scan.ends);
    ks_bucket_candidates(counts1, counts2, 0, buckets, 0, 0, scan.size1, scan.size2, scan.ends, scan.candidates);
    return scan;
}

double ks_finish_candidates(const KsBucketScan &scan, const NumView &values, const int64_t *buckets,
                            const int64_t *sides, CompareAs as) {
    KsExtremes extremes = scan.ends;
    if (!scan.candidates.empty()) {
        // each row's candidate slot, found by its bucket among the sorted candidates
        std::vector<std::pair<uint32_t, uint64_t>> keys[2];
        const auto by_bucket = [](const KsCandidate &candidate, size_t bucket) { return candidate.bucket < bucket; };
        for (int64_t i = 0; i < values.size; ++i) {
            const size_t bucket = (size_t)buckets[i];
            auto found = std::lower_bound(scan.candidates.begin(), scan.candidates.end(), bucket, by_bucket);
            if (found == scan.candidates.end() || found->bucket != bucket) continue;
            keys[sides[i] == 0 ? 0 : 1].emplace_back((uint32_t)(found - scan.candidates.begin()), key_at(values, as, i));
        }
        for (auto &side : keys) std::sort(side.begin(), side.end());
        ks_walk_candidates(keys, scan.candidates, scan.size1, scan.size2, extremes);
    }
    return extremes.statistic();
}

namespace {

// The bucket of a value: values at or below the lowest (and NaN) in the
// first, at or above the highest in the last.
struct BucketOf {
    double lowest, scale, top;
    size_t operator()(double x) const {
        double g = (x - lowest) * scale;
        g = g > 0 ? g : 0;
        g = g < top ? g : top;
        return (size_t)(int64_t)g;
    }
};

// The values of rows [begin, end) of a contiguous run of doubles counted per
// bucket (NaN and the infinities are not counted). The bucket of a row is not
// kept: the passes that look for the rows of some buckets work it out again,
// which costs less than a table of one bucket number per row on every thread.
void count_doubles_plain(const double *values, int64_t begin, int64_t end, const BucketOf &bucket_of,
                         uint32_t *counts) {
    const BucketOf bucket = bucket_of;
    for (int64_t i = begin; i < end; ++i) {
        const double x = values[i];
        counts[bucket(x)] += counted_double(x);
    }
}

#ifdef ZQ_X86_AVX2
// The same four values at a time: the buckets as BucketOf gives them (the
// lower bound taken first turns NaN into 0, as its comparison does), then the
// four counts stepped.
__attribute__((target("avx2"))) void count_doubles_avx2(const double *values, int64_t begin, int64_t end,
                                                        const BucketOf &bucket_of, uint32_t *counts) {
    const __m256d lowest = _mm256_set1_pd(bucket_of.lowest), scale = _mm256_set1_pd(bucket_of.scale),
                  top = _mm256_set1_pd(bucket_of.top), zero = _mm256_setzero_pd();
    alignas(16) int32_t b[4];
    int64_t i = begin;
    for (; i + 4 <= end; i += 4) {
        const __m256d x = _mm256_loadu_pd(values + i);
        const __m256d g = _mm256_mul_pd(_mm256_sub_pd(x, lowest), scale);
        const __m128i k = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(g, zero), top));
        _mm_store_si128(reinterpret_cast<__m128i *>(b), k);
        // x - x is 0 for every value but NaN and the infinities
        const int counted = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_sub_pd(x, x), zero, _CMP_EQ_OQ));
        counts[b[0]] += (uint32_t)(counted & 1);
        counts[b[1]] += (uint32_t)((counted >> 1) & 1);
        counts[b[2]] += (uint32_t)((counted >> 2) & 1);
        counts[b[3]] += (uint32_t)((counted >> 3) & 1);
    }
    count_doubles_plain(values, i, end, bucket_of, counts);
}
#endif

void count_doubles(const double *values, int64_t begin, int64_t end, const BucketOf &bucket_of, uint32_t *counts) {
#ifdef ZQ_X86_AVX2
    if (avx2_available()) {
        count_doubles_avx2(values, begin, end, bucket_of, counts);
        return;
    }
#endif
    count_doubles_plain(values, begin, end, bucket_of, counts);
}

// A contiguous sample of doubles compared as doubles: the passes below read
// it directly rather than value by value through visit_present.
bool plain_doubles(const NumView &v, CompareAs as) {
    return as == CompareAs::Double && v.kind == NumKind::F64 && v.stride == 1;
}

// Calls visit(bucket, key) for every present value of rows [begin, end) of
// `v` that lies in a bucket marked in `marked` (one bit per bucket); a sample
// of plain doubles is read directly.
template <class Visit>
void visit_marked(const NumView &v, CompareAs as, const BucketOf &bucket_of, const uint64_t *marked, int64_t begin,
                  int64_t end, Visit &&visit) {
    const BucketOf bucket = bucket_of;
    if (plain_doubles(v, as)) {
        const double *values = static_cast<const double *>(v.data);
        for (int64_t i = begin; i < end; ++i) {
            const double x = values[i];
            const size_t b = bucket(x);
            if (((marked[b / 64] >> (b % 64)) & 1) && counted_double(x)) visit(b, key_of_double(x));
        }
        return;
    }
    visit_present(v, as, begin, end, [&](double x, int64_t row) {
        const size_t b = bucket(x);
        if ((marked[b / 64] >> (b % 64)) & 1) visit(b, key_at(v, as, row));
    });
}

// A candidate bucket that holds a single value (ties: a column of codes or of
// few distinct values puts most rows into candidates) moves the difference
// once, right after its last row, which the bucket ends already hold. When
// the candidates hold many rows, one pass finds each candidate's lowest and
// highest key and drops those where the two are equal, so that only buckets
// of two or more distinct values are gathered and sorted.
void prune_single_valued(const NumView *const views[2], CompareAs as, const BucketOf &bucket_of, const std::unique_ptr<int64_t[]> counts[2], size_t parts,
                         std::vector<KsCandidate> &candidates, int32_t *slot_of, std::vector<uint64_t> &is_candidate) {
    int64_t candidate_rows = 0, rows = views[0]->size + views[1]->size;
    for (const KsCandidate &candidate : candidates)
        candidate_rows += counts[0][candidate.bucket] + counts[1][candidate.bucket];
    if (candidates.empty() || candidate_rows * 8 < rows) return;
    // each part's lowest and highest key per slot (the parts bounded so that
    // their tables stay small)
    const size_t slots = candidates.size();
    const size_t pass_parts = std::max<size_t>(1, std::min<size_t>(parts, (size_t(1) << 20) / slots));
    std::vector<uint64_t> lowest(pass_parts * slots, UINT64_MAX), highest(pass_parts * slots, 0);
    parallel_for(pass_parts, [&](size_t part) {
        uint64_t *low = lowest.data() + part * slots, *high = highest.data() + part * slots;
        for (int side = 0; side < 2; ++side) {
            const int64_t size = views[side]->size;
            visit_marked(*views[side], as, bucket_of, is_candidate.data(),
                         size * (int64_t)part / (int64_t)pass_parts, size * (int64_t)(part + 1) / (int64_t)pass_parts,
                         [&](size_t b, uint64_t key) {
                             const size_t slot = (size_t)slot_of[b];
                             low[slot] = std::min(low[slot], key);
                             high[slot] = std::max(high[slot], key);
                         });
        }
    });
    std::vector<KsCandidate> kept;
    for (size_t slot = 0; slot < slots; ++slot) {
        uint64_t low = UINT64_MAX, high = 0;
        for (size_t part = 0; part < pass_parts; ++part) {
            low = std::min(low, lowest[part * slots + slot]);
            high = std::max(high, highest[part * slots + slot]);
        }
        const size_t b = candidates[slot].bucket;
        if (low == high) {
            is_candidate[b / 64] &= ~(uint64_t(1) << (b % 64));
            continue;
        }
        slot_of[b] = (int32_t)kept.size();
        kept.push_back(candidates[slot]);
    }
    candidates.swap(kept);
}

bool ks_by_buckets(const NumView &first, const NumView &second, CompareAs as, bool parallel, KsResult &result) {
    if (first.size + second.size < BUCKETED_MIN) return false;
    const NumView *views[2] = {&first, &second};
    const size_t parts =
        parallel ? std::max<size_t>(1, std::min<size_t>({(size_t)thread_limit(), size_t(64),
                                                          (size_t)((first.size + second.size) / PART_VALUES_MIN)}))
                 : 1;
    auto part_range = [&](int side, size_t part) {
        const int64_t size = views[side]->size;
        return std::make_pair(size * (int64_t)part / (int64_t)parts, size * (int64_t)(part + 1) / (int64_t)parts);
    };
    // the finite range of both samples and the values present in each
    struct Range {
        double lowest = std::numeric_limits<double>::infinity(), highest = -std::numeric_limits<double>::infinity();
        int64_t present[2] = {0, 0};
    };
    std::vector<Range> ranges(parts);
    parallel_for(parts, [&](size_t part) {
        Range &range = ranges[part];
        for (int side = 0; side < 2; ++side) {
            auto [begin, end] = part_range(side, part);
            if (plain_doubles(*views[side], as)) {
                const DoubleScan scan = scan_doubles(static_cast<const double *>(views[side]->data) + begin, end - begin);
                range.present[side] += end - begin - scan.nan - scan.infinite;
                range.lowest = std::min(range.lowest, scan.lowest);
                range.highest = std::max(range.highest, scan.highest);
                continue;
            }
            visit_present(*views[side], as, begin, end, [&](double x, int64_t) {
                ++range.present[side];
                range.lowest = std::min(range.lowest, x);
                range.highest = std::max(range.highest, x);
            });
        }
    });
    Range all;
    for (const Range &range : ranges) {
        all.lowest = std::min(all.lowest, range.lowest);
        all.highest = std::max(all.highest, range.highest);
        all.present[0] += range.present[0];
        all.present[1] += range.present[1];
    }
    const double span = all.highest - all.lowest;
    if (all.present[0] == 0 || all.present[1] == 0 || !(span > 0) || !std::isfinite(span)) return false;
    // copied into each loop by value, so its numbers stay in registers
    // across the stores into the count tables
    const size_t buckets = bucket_count(all.present[0] + all.present[1]);
    const BucketOf bucket_of{all.lowest, (double)buckets / span, (double)(buckets - 1)};
    // counts per bucket and side, per part (each part clears its own), then added
    std::unique_ptr<uint32_t[]> part_counts(new uint32_t[parts * 2 * buckets]);
    parallel_for(parts, [&](size_t part) {
        for (int side = 0; side < 2; ++side) {
            uint32_t *counts = part_counts.get() + (part * 2 + (size_t)side) * buckets;
            std::fill(counts, counts + buckets, 0u);
            auto [begin, end] = part_range(side, part);
            const BucketOf bucket = bucket_of;
            if (plain_doubles(*views[side], as)) {
                count_doubles(static_cast<const double *>(views[side]->data), begin, end, bucket, counts);
                continue;
            }
            visit_present(*views[side], as, begin, end, [&](double x, int64_t) { ++counts[bucket(x)]; });
        }
    });
    // the buckets are cut into one range per part: each range's counts added
    // over the parts, then (from the totals of the ranges before it) the
    // differences at its bucket ends and its candidates, ranges in parallel
    auto bucket_range = [&](size_t part) { return std::make_pair(buckets * part / parts, buckets * (part + 1) / parts); };
    std::unique_ptr<int64_t[]> counts[2] = {std::unique_ptr<int64_t[]>(new int64_t[buckets]),
                                            std::unique_ptr<int64_t[]>(new int64_t[buckets])};
    std::vector<int64_t> range_below[2] = {std::vector<int64_t>(parts + 1, 0), std::vector<int64_t>(parts + 1, 0)};
    parallel_for(parts, [&](size_t part) {
        auto [begin, end] = bucket_range(part);
        for (int side = 0; side < 2; ++side) {
            int64_t *into = counts[side].get();
            std::fill(into + begin, into + end, int64_t(0));
            for (size_t from = 0; from < parts; ++from) {
                const uint32_t *added = part_counts.get() + (from * 2 + (size_t)side) * buckets;
                for (size_t b = begin; b < end; ++b) into[b] += added[b];
            }
            int64_t total = 0;
            for (size_t b = begin; b < end; ++b) total += into[b];
            range_below[side][part + 1] = total;
        }
    });
    for (int side = 0; side < 2; ++side)
        for (size_t part = 0; part < parts; ++part) range_below[side][part + 1] += range_below[side][part];
    const double size1 = (double)all.present[0], size2 = (double)all.present[1];
    // the differences right after each bucket
    std::vector<KsExtremes> range_ends(parts);
    parallel_for(parts, [&](size_t part) {
        auto [begin, end] = bucket_range(part);
        ks_bucket_ends(counts[0].get(), counts[1].get(), begin, end, range_below[0][part], range_below[1][part], size1,
                       size2, range_ends[part]);
    });
    KsExtremes extremes;
    for (const KsExtremes &ends : range_ends) extremes.add(ends);
    // each bucket's bounds: the buckets that could hold a larger difference
    // than the bucket ends show are candidates
    std::vector<std::vector<KsCandidate>> range_candidates(parts);
    parallel_for(parts, [&](size_t part) {
        auto [begin, end] = bucket_range(part);
        ks_bucket_candidates(counts[0].get(), counts[1].get(), begin, end, range_below[0][part], range_below[1][part],
                             size1, size2, extremes, range_candidates[part]);
    });
    // the candidates in bucket order, numbered by slot; slot_of is read only
    // for the buckets marked in is_candidate, one bit per bucket (a table
    // small enough to stay in the first-level cache)
    std::unique_ptr<int32_t[]> slot_of(new int32_t[buckets]);
    std::vector<uint64_t> is_candidate(buckets / 64, 0);
    std::vector<KsCandidate> candidates;
    for (const std::vector<KsCandidate> &range : range_candidates)
        for (const KsCandidate &candidate : range) {
            slot_of[candidate.bucket] = (int32_t)candidates.size();
            is_candidate[candidate.bucket / 64] |= uint64_t(1) << (candidate.bucket % 64);
            candidates.push_back(candidate);
        }
    prune_single_valued(views, as, bucket_of, counts, parts, candidates, slot_of.get(), is_candidate);
    if (!candidates.empty()) {
        // the keys of the candidate buckets, tagged with their slot, per part
        std::vector<std::vector<std::pair<uint32_t, uint64_t>>> gathered(parts * 2);
        parallel_for(parts, [&](size_t part) {
            for (int side = 0; side < 2; ++side) {
                auto &into = gathered[part * 2 + (size_t)side];
                auto [begin, end] = part_range(side, part);
                visit_marked(*views[side], as, bucket_of, is_candidate.data(), begin, end,
                             [&](size_t b, uint64_t key) { into.emplace_back((uint32_t)slot_of[b], key); });
            }
        });
        // joined part after part, each part's keys freed once copied (one
        // part's keys are taken as they are)
        std::vector<std::pair<uint32_t, uint64_t>> keys[2];
        for (int side = 0; side < 2; ++side) {
            if (parts == 1) {
                keys[side].swap(gathered[(size_t)side]);
                continue;
            }
            size_t total = 0;
            for (size_t part = 0; part < parts; ++part) total += gathered[part * 2 + (size_t)side].size();
            keys[side].reserve(total);
            for (size_t part = 0; part < parts; ++part) {
                auto &from = gathered[part * 2 + (size_t)side];
                keys[side].insert(keys[side].end(), from.begin(), from.end());
                std::vector<std::pair<uint32_t, uint64_t>>().swap(from);
            }
        }
        parallel_for(2, [&](size_t side) { std::sort(keys[side].begin(), keys[side].end()); }, parallel ? 0 : 1);
        ks_walk_candidates(keys, candidates, size1, size2, extremes);
    }
    result.first_size = all.present[0];
    result.second_size = all.present[1];
    result.statistic = extremes.statistic();
    return true;
}

KsResult ks_pair(const NumView &first, const NumView &second, bool parallel, SortScratch &scratch) {
    KsResult bucketed;
    if (ks_by_buckets(first, second, compare_kind(first.kind, second.kind), parallel, bucketed)) return bucketed;
    std::vector<uint64_t> *keys = scratch.keys;
    sort_both(first, second, compare_kind(first.kind, second.kind), parallel, scratch);
    KsResult result;
    result.first_size = static_cast<int64_t>(keys[0].size());
    result.second_size = static_cast<int64_t>(keys[1].size());
    result.statistic = ks_statistic(keys[0], keys[1]);
    return result;
}

}  // namespace

CompareAs compare_kind(NumKind first, NumKind second) {
    auto integral = [](NumKind kind) { return is_integer_kind(kind) || kind == NumKind::Bool; };
    if (first == NumKind::U64 && second == NumKind::U64) return CompareAs::Unsigned;
    if (integral(first) && integral(second) && first != NumKind::U64 && second != NumKind::U64)
        return CompareAs::Signed;
    return CompareAs::Double;
}

void sorted_keys(const NumView &v, CompareAs as, std::vector<uint64_t> &keys) {
    std::vector<uint64_t> buffer;
    sort_keys(v, as, keys, buffer);
}

double ks_statistic(const std::vector<uint64_t> &first, const std::vector<uint64_t> &second) {
    const size_t n1 = first.size(), n2 = second.size();
    if (n1 == 0 || n2 == 0) return std::numeric_limits<double>::quiet_NaN();
    const double size1 = static_cast<double>(n1), size2 = static_cast<double>(n2);
    double largest = -std::numeric_limits<double>::infinity(), smallest = std::numeric_limits<double>::infinity();
    size_t i = 0, j = 0;
    // every distinct value of either sample, in order: the counts at or
    // below it are the searchsorted(..., side="right") of SciPy
    while (i < n1 || j < n2) {
        uint64_t value = i < n1 && (j >= n2 || first[i] <= second[j]) ? first[i] : second[j];
        while (i < n1 && first[i] == value) ++i;
        while (j < n2 && second[j] == value) ++j;
        const double difference = static_cast<double>(i) / size1 - static_cast<double>(j) / size2;
        largest = std::max(largest, difference);
        smallest = std::min(smallest, difference);
    }
    const double below = std::clamp(-smallest, 0.0, 1.0);
    return below > largest ? below : largest;
}

KsResult ks_two_samples(const NumView &first, const NumView &second, bool parallel) {
    SortScratch scratch;
    return ks_pair(first, second, parallel, scratch);
}

std::vector<KsResult> ks_columns(const std::vector<NumView> &first, const std::vector<NumView> &second) {
    const size_t columns = std::min(first.size(), second.size());
    std::vector<KsResult> results(columns);
    ScratchShelf shelf;
    parallel_for(columns, [&](size_t column) {
        std::unique_ptr<SortScratch> scratch = shelf.take();
        results[column] = ks_pair(first[column], second[column], false, *scratch);
        shelf.give_back(std::move(scratch));
    });
    return results;
}

double earth_mover_of_sorted(const double *u, size_t n1, const double *v, size_t n2, std::vector<double> &merged,
                             std::vector<double> &terms) {
    if (n1 == 0 || n2 == 0) return std::numeric_limits<double>::quiet_NaN();
    merged.resize(n1 + n2);
    std::merge(u, u + n1, v, v + n2, merged.begin());
    // term k: |cdf_u - cdf_v| at merged[k] times the gap to merged[k + 1]
    terms.resize(merged.size() - 1);
    size_t below_u = 0, below_v = 0;
    for (size_t k = 0; k + 1 < merged.size(); ++k) {
        const double value = merged[k];
        while (below_u < n1 && u[below_u] <= value) ++below_u;
        while (below_v < n2 && v[below_v] <= value) ++below_v;
        const double gap = merged[k + 1] - value;
        const double cdf_gap = static_cast<double>(below_u) / static_cast<double>(n1) -
                               static_cast<double>(below_v) / static_cast<double>(n2);
        terms[k] = std::fabs(cdf_gap) * gap;
    }
    return pairwise_sum(terms.data(), (int64_t)terms.size());
}

double earth_mover_distance(const NumView &first, const NumView &second) {
    SortScratch scratch;
    sort_both(first, second, CompareAs::Double, true, scratch);
    for (std::vector<uint64_t> &buffer : scratch.buffers) std::vector<uint64_t>().swap(buffer);
    std::vector<uint64_t> *keys = scratch.keys;
    const size_t n1 = keys[0].size(), n2 = keys[1].size();
    if (n1 == 0 || n2 == 0) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> u(n1), v(n2), merged, terms;
    for (size_t k = 0; k < n1; ++k) u[k] = double_of_key(keys[0][k]);
    for (size_t k = 0; k < n2; ++k) v[k] = double_of_key(keys[1][k]);
    return earth_mover_of_sorted(u.data(), n1, v.data(), n2, merged, terms);
}

}  // namespace kernels
}  // namespace zq
