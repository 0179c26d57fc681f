// Histogram kernels: see histogram.h.
#if defined(__GNUC__) && !defined(__clang__)
// Edges must be computed with the same separate roundings as numpy's in-place
// array steps: never fuse a multiply and an add.
#pragma GCC optimize("fp-contract=off")
#endif

#include "kernels/histogram.h"
#include "kernels/cpu_features.h"
#include "kernels/hash_mix.h"
#include "kernels/num_dispatch.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zq {
namespace kernels {

namespace {

// ---------------------------------------------------------------- edges

// The range max - min as numpy's scalar arithmetic gives it for floats, and
// exactly for integers (numpy would wrap around for narrow integer types).
template <class T>
double range_of(T mn, T mx) {
    if constexpr (std::is_same_v<T, float>) {
        float d = mx - mn;  // float32 scalars subtract in float32
        return static_cast<double>(d);
    } else if constexpr (std::is_same_v<T, double>) {
        return mx - mn;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return static_cast<double>(mx - mn);
    } else {
        int64_t d;
        if (__builtin_sub_overflow(static_cast<int64_t>(mx), static_cast<int64_t>(mn), &d))
            return static_cast<double>(static_cast<long double>(mx) - static_cast<long double>(mn));
        return static_cast<double>(d);
    }
}

template <class T, bool Contig>
void minmax_view(const NumView &v, T &mn, T &mx, bool &nan) {
    const T *p = static_cast<const T *>(v.data);
    const int64_t s = Contig ? 1 : v.stride;
    // four independent lanes so the compiler can keep them in vector registers
    T lo[4] = {mn, mn, mn, mn}, hi[4] = {mx, mx, mx, mx};
    bool bad[4] = {false, false, false, false};
    int64_t i = 0;
    for (; i + 4 <= v.size; i += 4) {
        for (int j = 0; j < 4; ++j) {
            T x = p[(i + j) * s];
            if constexpr (std::is_floating_point_v<T>) {
                // NaN and infinities are left out: neither replaces a bound
                const bool kept = std::isfinite(x);
                bad[j] |= !kept;
                lo[j] = kept && x < lo[j] ? x : lo[j];
                hi[j] = kept && hi[j] < x ? x : hi[j];
            } else {
                lo[j] = x < lo[j] ? x : lo[j];
                hi[j] = hi[j] < x ? x : hi[j];
            }
        }
    }
    for (; i < v.size; ++i) {
        T x = p[i * s];
        if constexpr (std::is_floating_point_v<T>) {
            const bool kept = std::isfinite(x);
            bad[0] |= !kept;
            lo[0] = kept && x < lo[0] ? x : lo[0];
            hi[0] = kept && hi[0] < x ? x : hi[0];
        } else {
            lo[0] = x < lo[0] ? x : lo[0];
            hi[0] = hi[0] < x ? x : hi[0];
        }
    }
    for (int j = 0; j < 4; ++j) {
        mn = lo[j] < mn ? lo[j] : mn;
        mx = mx < hi[j] ? hi[j] : mx;
        nan |= bad[j];
    }
}

}  // namespace

void range_edges(double lowest, double highest, double range, int64_t nbins, std::vector<double> &edges) {
    edges.assign(static_cast<size_t>(nbins) + 1, 0.0);
    const double factor = range / 100.0;
    if (std::isfinite(factor)) {
        for (int64_t i = 0; i <= nbins; ++i) {
            double g = static_cast<double>(i) / static_cast<double>(nbins) * 100.0;
            double scaled = g * factor;
            edges[static_cast<size_t>(i)] = scaled + lowest;
        }
    } else {
        // a range beyond the largest double: the steps and the smallest value
        // are halved (exactly, at such magnitudes), so that no partial sum
        // overflows, and each edge, which lies within the range, is doubled
        const double half_factor = (highest / 2.0 - lowest / 2.0) / 100.0, half_lowest = lowest / 2.0;
        for (int64_t i = 0; i <= nbins; ++i) {
            double g = static_cast<double>(i) / static_cast<double>(nbins) * 100.0;
            double scaled = g * half_factor;
            edges[static_cast<size_t>(i)] = (scaled + half_lowest) * 2.0;
        }
    }
    // 100 * ((max - min) / 100) + min can round below the largest value, which
    // would then fall outside every bucket: the last edge is the largest value
    edges[static_cast<size_t>(nbins)] = highest;
}

namespace {

template <class T>
EdgeStatus edges_impl(const NumView *views, size_t nviews, int64_t nbins, std::vector<double> &edges) {
    int64_t total = 0;
    T mn, mx;
    if constexpr (std::is_floating_point_v<T>) {
        mn = std::numeric_limits<T>::infinity();
        mx = -std::numeric_limits<T>::infinity();
    } else {
        mn = std::numeric_limits<T>::max();
        mx = std::numeric_limits<T>::lowest();
    }
    bool nan = false;
    // the parts of every view, gone through by one set of threads
    std::vector<NumView> parts;
    for (size_t k = 0; k < nviews; ++k) {
        total += views[k].size;
        std::vector<NumView> cut = view_parts(views[k]);
        parts.insert(parts.end(), cut.begin(), cut.end());
    }
    std::vector<T> lows(parts.size(), mn), highs(parts.size(), mx);
    std::vector<char> nans(parts.size(), 0);
    parallel_for(parts.size(), [&](size_t i) {
        bool bad = false;
        if constexpr (std::is_same_v<T, double>) {
            if (parts[i].stride == 1) {
                const DoubleScan scan = scan_doubles(static_cast<const double *>(parts[i].data), parts[i].size);
                lows[i] = scan.lowest < lows[i] ? scan.lowest : lows[i];
                highs[i] = highs[i] < scan.highest ? scan.highest : highs[i];
                nans[i] = scan.nan + scan.infinite > 0;
                return;
            }
        }
        if (parts[i].stride == 1)
            minmax_view<T, true>(parts[i], lows[i], highs[i], bad);
        else
            minmax_view<T, false>(parts[i], lows[i], highs[i], bad);
        nans[i] = bad;
    });
    for (size_t i = 0; i < parts.size(); ++i) {
        mn = lows[i] < mn ? lows[i] : mn;
        mx = mx < highs[i] ? highs[i] : mx;
        nan |= nans[i] != 0;
    }
    if (total == 0) return EdgeStatus::Empty;
    if constexpr (std::is_floating_point_v<T>) {
        if (mx < mn) return EdgeStatus::NoNumbers;  // every value NaN or infinite
    }
    (void)nan;  // NaN and infinite values take no part in the range and are never counted
    range_edges(static_cast<double>(mn), static_cast<double>(mx), range_of<T>(mn, mx), nbins, edges);
    return EdgeStatus::Ok;
}

// ---------------------------------------------------------------- counting

// Edges close enough to equal widths that a guess from the width is at most
// one bucket off.
bool roughly_uniform(const double *edges, size_t m) {
    double e0 = edges[0], el = edges[m - 1];
    double span = el - e0;
    if (!(span > 0) || !std::isfinite(span)) return false;
    double w = span / static_cast<double>(m - 1);
    if (!(w > 0) || !std::isfinite(static_cast<double>(m - 1) / span)) return false;
    for (size_t i = 1; i + 1 < m; ++i) {
        double ideal = e0 + static_cast<double>(i) * w;
        if (!(std::fabs(edges[i] - ideal) <= 0.25 * w)) return false;
    }
    return true;
}

// Bucket of x (edges[0] <= x <= edges[m - 1]): the largest k <= m - 2 with
// edges[k] <= x, found by a branch-free binary search.
inline size_t bucket_search(const double *edges, size_t m, double x) {
    size_t lo = 0, n = m - 1;  // candidates 0 .. m - 2
    while (n > 1) {
        size_t half = n / 2;
        lo = edges[lo + half] <= x ? lo + half : lo;
        n -= half;
    }
    return lo;
}

// The slot of a value among the m + 1 of a count (m - 1 buckets, one for
// values outside the edges, one for missing values), free of data-dependent
// branches. With Uniform (edges that roughly_uniform accepts), the bucket is
// guessed from the width and corrected by one step either way (both
// neighbours are read at once): every edge lies within a quarter width of
// its place on the uniform grid, so the guess (x - e0) / width falls within
// [k - 1/4, k + 5/4) of the true bucket k, never more than one bucket off.
// Kept by value in the loop that uses it, so its numbers stay in registers
// across the stores into the counts.
template <bool Uniform>
struct SlotOf {
    const double *edges, *pad;  // pad[k + 1] == edges[k], -inf in front, +inf behind
    size_t m;
    double e0, el, inv, top;
    int64_t last;

    size_t operator()(double x) const {
        // infinities are left out as missing values are, even between infinite edges
        const bool finite = std::fabs(x) <= std::numeric_limits<double>::max();
        const bool inside = (x >= e0) & (x <= el) & finite;
        int64_t k;
        if constexpr (Uniform) {
            double g = (x - e0) * inv;
            g = g > 0 ? g : 0;  // also NaN
            g = g < top ? g : top;
            const int64_t k0 = static_cast<int64_t>(g);
            const int64_t below = static_cast<int64_t>(x < pad[k0 + 1]);   // x < edges[k0]
            const int64_t above = static_cast<int64_t>(x >= pad[k0 + 2]) &  // x >= edges[k0 + 1]
                                  static_cast<int64_t>(k0 < last);
            k = k0 - below + above;
        } else {
            k = static_cast<int64_t>(bucket_search(edges, m, x));
        }
        return inside ? static_cast<size_t>(k) : finite ? m - 1 : m;
    }
};

// Edges that lie on their uniform grid to within a small share of a width
// let most values skip even the one-step correction: the guess
// g = (x - e0) / width is then the bucket itself wherever its fraction keeps
// clear of both of its ends by that share. Edge k lies within SHARE / 4
// widths of k (measured in extended precision, its own rounding allowed for),
// and g, four roundings of a number below m, within SHARE / 4 of the true
// position of x, so a fraction in [SHARE, 1 - SHARE] puts x strictly between
// edges[k] and edges[k + 1]: inside the edges, finite, and not on the last
// edge. Every other value (outside, NaN, infinite, or near an edge) takes
// the exact slot. NaN and infinite guesses fail both bounds.
struct SureGuess {
    bool usable = false;
    double e0 = 0.0, inv = 0.0, top = 0.0;  // as SlotOf's
    double low = 0.0, high = 0.0;           // the fractions that need no correction
};

constexpr double SURE_SHARE = 1e-6;

SureGuess sure_guess(const double *edges, size_t m) {
    SureGuess guess;
    if (m < 2 || !roughly_uniform(edges, m)) return guess;
    const double e0 = edges[0], el = edges[m - 1];
    // the guess's own error: about 6 roundings of 2^-53 relative to a number below m
    const long double buckets = static_cast<long double>(m - 1);
    if (buckets * 6.0L * std::numeric_limits<double>::epsilon() / 2 > SURE_SHARE / 4) return guess;
    const long double lo = e0, width = (static_cast<long double>(el) - lo) / buckets;
    const long double rounding = 8.0L * std::numeric_limits<long double>::epsilon() *
                                 std::max(std::fabs(lo), std::fabs(static_cast<long double>(el)));
    for (size_t i = 0; i < m; ++i) {
        const long double ideal = lo + static_cast<long double>(i) * width;
        if (!(std::fabs(static_cast<long double>(edges[i]) - ideal) + rounding <= width * (SURE_SHARE / 4)))
            return guess;
    }
    guess.usable = true;
    guess.e0 = e0;
    guess.inv = static_cast<double>(m - 1) / (el - e0);
    guess.top = static_cast<double>(m) - 2.0;
    guess.low = SURE_SHARE;
    guess.high = 1.0 - SURE_SHARE;
    return guess;
}

// The bucket of x when the guess needs no correction, else -1.
inline int64_t sure_bucket(const SureGuess &guess, double x) {
    const double g = (x - guess.e0) * guess.inv;
    double clamped = g > 0 ? g : 0;  // also NaN
    clamped = clamped < guess.top ? clamped : guess.top;
    const int64_t k = static_cast<int64_t>(clamped);
    const double fraction = g - static_cast<double>(k);
    return (fraction >= guess.low) & (fraction <= guess.high) ? k : -1;
}

// The per-lane counts added up into `counts` and `missing`.
void add_lanes(const int64_t *w, size_t lanes, size_t m, int64_t *counts, int64_t &missing) {
    const size_t width = m + 1;
    for (size_t b = 0; b + 1 < m; ++b) {
        int64_t total = 0;
        for (size_t l = 0; l < lanes; ++l) total += w[l * width + b];
        counts[b] = total;
    }
    missing = 0;
    for (size_t l = 0; l < lanes; ++l) missing += w[l * width + m];
}

// Lanes taken in turn keep increments of one bucket from queueing behind
// each other.
constexpr size_t LANES = 4;

#ifdef ZQ_X86_AVX2
// Doubles four at a time: the guesses and their fractions side by side,
// the four lanes' counts stepped from the guesses when all four are sure,
// else each value by its exact slot.
template <bool Contig>
__attribute__((target("avx2"))) void count_doubles_avx2(const NumView &v, const SlotOf<true> &slot_of,
                                                        const SureGuess &guess, int64_t *w, size_t width) {
    const double *p = static_cast<const double *>(v.data);
    const int64_t s = Contig ? 1 : v.stride;
    const __m256d e0 = _mm256_set1_pd(guess.e0), inv = _mm256_set1_pd(guess.inv), zero = _mm256_setzero_pd(),
                  top = _mm256_set1_pd(guess.top), low = _mm256_set1_pd(guess.low),
                  high = _mm256_set1_pd(guess.high);
    alignas(16) int32_t k[4];
    const int64_t n = v.size, whole = n - n % 4;
    for (int64_t i = 0; i < whole; i += 4) {
        __m256d x;
        if constexpr (Contig)
            x = _mm256_loadu_pd(p + i);
        else
            x = _mm256_set_pd(p[(i + 3) * s], p[(i + 2) * s], p[(i + 1) * s], p[i * s]);
        const __m256d g = _mm256_mul_pd(_mm256_sub_pd(x, e0), inv);
        // max(g, 0) gives 0 for NaN, so the conversion never sees one
        const __m128i k0 = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(g, zero), top));
        const __m256d fraction = _mm256_sub_pd(g, _mm256_cvtepi32_pd(k0));
        const __m256d sure =
            _mm256_and_pd(_mm256_cmp_pd(fraction, low, _CMP_GE_OQ), _mm256_cmp_pd(fraction, high, _CMP_LE_OQ));
        if (__builtin_expect(_mm256_movemask_pd(sure) == 15, 1)) {
            _mm_store_si128(reinterpret_cast<__m128i *>(k), k0);
            ++w[k[0]];
            ++w[width + static_cast<size_t>(k[1])];
            ++w[2 * width + static_cast<size_t>(k[2])];
            ++w[3 * width + static_cast<size_t>(k[3])];
        } else {
            for (size_t l = 0; l < 4; ++l) ++w[l * width + slot_of(p[(i + static_cast<int64_t>(l)) * s])];
        }
    }
    for (int64_t i = whole; i < n; ++i) ++w[slot_of(p[i * s])];
}
#endif

// One pass over the values; `missing` receives the number of NaN and
// infinite values.
template <class T, bool Contig, bool Uniform>
void count_loop(const NumView &v, const double *edges, size_t m, const SureGuess &guess, int64_t *counts,
                int64_t &missing) {
    const size_t width = m + 1;
    const T *p = static_cast<const T *>(v.data);
    const int64_t s = Contig ? 1 : v.stride;
    std::vector<double> padded;
    padded.reserve(m + 2);
    padded.push_back(-std::numeric_limits<double>::infinity());
    padded.insert(padded.end(), edges, edges + m);
    padded.push_back(std::numeric_limits<double>::infinity());
    const double e0 = edges[0], el = edges[m - 1];
    const SlotOf<Uniform> slot_of{edges, padded.data(), m, e0, el,
                                  Uniform ? static_cast<double>(m - 1) / (el - e0) : 0.0,
                                  static_cast<double>(m) - 2.0, static_cast<int64_t>(m) - 2};
    std::vector<int64_t> work(LANES * width, 0);
    int64_t *w = work.data();
    if constexpr (Uniform) {
        if (guess.usable) {
#ifdef ZQ_X86_AVX2
            if constexpr (std::is_same_v<T, double>) {
                if (avx2_available()) {
                    count_doubles_avx2<Contig>(v, slot_of, guess, w, width);
                    add_lanes(w, LANES, m, counts, missing);
                    return;
                }
            }
#endif
            const SureGuess sure = guess;
            const int64_t n = v.size, whole = n - n % static_cast<int64_t>(LANES);
            for (int64_t i = 0; i < whole; i += static_cast<int64_t>(LANES))
                for (size_t l = 0; l < LANES; ++l) {
                    const double x = static_cast<double>(p[(i + static_cast<int64_t>(l)) * s]);
                    const int64_t k = sure_bucket(sure, x);
                    ++w[l * width + (__builtin_expect(k >= 0, 1) ? static_cast<size_t>(k) : slot_of(x))];
                }
            for (int64_t i = whole; i < n; ++i) ++w[slot_of(static_cast<double>(p[i * s]))];
            add_lanes(w, LANES, m, counts, missing);
            return;
        }
    }
    const int64_t n = v.size, whole = n - n % static_cast<int64_t>(LANES);
    for (int64_t i = 0; i < whole; i += static_cast<int64_t>(LANES))
        for (size_t l = 0; l < LANES; ++l)
            ++w[l * width + slot_of(static_cast<double>(p[(i + static_cast<int64_t>(l)) * s]))];
    for (int64_t i = whole; i < n; ++i) ++w[slot_of(static_cast<double>(p[i * s]))];
    add_lanes(w, LANES, m, counts, missing);
}

template <class T>
void count_part(const NumView &v, const double *edges, size_t m, bool uniform, const SureGuess &guess,
                int64_t *counts, int64_t &missing) {
    const bool contig = v.stride == 1;
    if (uniform && contig)
        count_loop<T, true, true>(v, edges, m, guess, counts, missing);
    else if (uniform)
        count_loop<T, false, true>(v, edges, m, guess, counts, missing);
    else if (contig)
        count_loop<T, true, false>(v, edges, m, guess, counts, missing);
    else
        count_loop<T, false, false>(v, edges, m, guess, counts, missing);
}

// The counts of every view with one set of edges: the parts of all the views
// gone through by one set of threads (one start and one wait for them all),
// each part counted by its own kind, the parts' counts added up per view.
// `counts[k]` receives the m - 1 counts of view k, `missing` (when given)
// its NaN and infinite values.
void count_views(const NumView *views, size_t nviews, const double *edges, size_t m, int64_t *const *counts,
                 int64_t *missing) {
    const bool uniform = roughly_uniform(edges, m);
    const SureGuess guess = sure_guess(edges, m);
    std::vector<NumView> parts;
    std::vector<size_t> owner;  // the view of each part
    for (size_t k = 0; k < nviews; ++k) {
        std::vector<NumView> cut = view_parts(views[k]);
        parts.insert(parts.end(), cut.begin(), cut.end());
        owner.insert(owner.end(), cut.size(), k);
    }
    std::vector<std::vector<int64_t>> partial(parts.size(), std::vector<int64_t>(m - 1, 0));
    std::vector<int64_t> partial_missing(parts.size(), 0);
    parallel_for(parts.size(), [&](size_t i) {
        dispatch_kind(parts[i].kind, [&](auto tag) {
            using T = decltype(tag);
            using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
            count_part<Stored>(parts[i], edges, m, uniform, guess, partial[i].data(), partial_missing[i]);
            return 0;
        });
    });
    for (size_t k = 0; k < nviews; ++k) {
        std::fill(counts[k], counts[k] + (m - 1), 0);
        if (missing) missing[k] = 0;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        for (size_t b = 0; b + 1 < m; ++b) counts[owner[i]][b] += partial[i][b];
        if (missing) missing[owner[i]] += partial_missing[i];
    }
}

template <class T>
void count_i64_impl(const NumView &v, const int64_t *edges, size_t m, int64_t *counts) {
    const int64_t e0 = edges[0], el = edges[m - 1];
    std::fill(counts, counts + (m - 1), 0);
    int64_t eq_last = 0;
    for (int64_t i = 0; i < v.size; ++i) {
        const int64_t x = static_cast<int64_t>(item<T>(v, i));
        if (x < e0 || x > el) continue;
        if (x == el) {
            ++eq_last;
            continue;
        }
        size_t q = static_cast<size_t>(std::upper_bound(edges, edges + m, x) - edges);
        ++counts[q - 1];
    }
    counts[m - 2] += eq_last;
}

// ---------------------------------------------------------------- categories

// Open-addressing map from a 64-bit key to a category code.
class CodeTable {
public:
    CodeTable() { rehash(64); }

    // code of `key`, adding a new category (code == `next`) when absent
    int64_t find_or_add(uint64_t key, int64_t next, bool &added) {
        size_t i = mix64(key) & mask_;
        for (;;) {
            Slot &s = slots_[i];
            if (s.code < 0) break;
            if (s.key == key) {
                added = false;
                return s.code;
            }
            i = (i + 1) & mask_;
        }
        slots_[i] = Slot{key, next};
        added = true;
        if (++size_ * 2 > slots_.size()) rehash(slots_.size() * 2);
        return next;
    }

private:
    struct Slot {
        uint64_t key;
        int64_t code;  // -1: empty
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0, size_ = 0;

    void rehash(size_t cap) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(cap, Slot{0, -1});
        mask_ = cap - 1;
        for (const Slot &s : old) {
            if (s.code < 0) continue;
            size_t i = mix64(s.key) & mask_;
            while (slots_[i].code >= 0) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
};

template <class T>
inline bool key_of(T x, uint64_t &key) {
    if constexpr (std::is_floating_point_v<T>) {
        double d = static_cast<double>(x);
        if (d != d) return false;  // NaN: a category of its own
        if (d == 0) d = 0.0;       // -0.0 equals 0.0
        std::memcpy(&key, &d, sizeof d);
    } else if constexpr (std::is_same_v<T, bool>) {
        key = x ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
        key = static_cast<uint64_t>(static_cast<int64_t>(x));
    } else {
        key = static_cast<uint64_t>(x);
    }
    return true;
}

void new_category(CategoryCounts &out) {
    out.first.push_back(0);
    out.second.push_back(0);
}

template <class T>
void categories_hashed(const NumView &a, const NumView &b, CategoryCounts &out) {
    CodeTable table;
    int64_t ncat = 0;
    for (int side = 0; side < 2; ++side) {
        const NumView &v = side == 0 ? a : b;
        std::vector<int64_t> &mine = side == 0 ? out.first : out.second;
        bool have_last = false;
        uint64_t last_key = 0;
        int64_t last_code = 0;
        for (int64_t i = 0; i < v.size; ++i) {
            uint64_t key;
            if (!key_of<T>(item<T>(v, i), key)) continue;  // a missing value is left out
            int64_t code;
            if (have_last && key == last_key) {
                code = last_code;
            } else {
                bool added;
                code = table.find_or_add(key, ncat, added);
                if (added) {
                    new_category(out);
                    ++ncat;
                }
                have_last = true;
                last_key = key;
                last_code = code;
            }
            ++mine[static_cast<size_t>(code)];
        }
    }
}

// Integers within a narrow range: a direct table from value to code.
template <class T>
bool categories_direct(const NumView &a, const NumView &b, CategoryCounts &out) {
    int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
    for (const NumView *v : {&a, &b}) {
        const T *p = static_cast<const T *>(v->data);
        const int64_t s = v->stride;
        for (int64_t i = 0; i < v->size; ++i) {
            int64_t x = static_cast<int64_t>(p[i * s]);
            lo = x < lo ? x : lo;
            hi = hi < x ? x : hi;
        }
    }
    if (a.size + b.size == 0) return true;
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (range >= (uint64_t(1) << 20) || range > static_cast<uint64_t>(a.size + b.size) * 4 + 1024) return false;
    std::vector<int64_t> code_of(range + 1, -1);
    // the counting pass, then a pass that numbers the values in order of
    // first appearance. The buffers run without the interpreter lock, so
    // another thread may write them between the passes: every index is
    // checked against the table, and a value outside the range seen first
    // sends the whole count to the hashed counter, which needs no range.
    std::vector<int64_t> ca(range + 1, 0), cb(range + 1, 0);
    int64_t ncat = 0;
    for (int side = 0; side < 2; ++side) {
        const NumView &v = side == 0 ? a : b;
        std::vector<int64_t> &mine = side == 0 ? ca : cb;
        const T *p = static_cast<const T *>(v.data);
        const int64_t s = v.stride;
        for (int64_t i = 0; i < v.size; ++i) {
            const uint64_t j = static_cast<uint64_t>(static_cast<int64_t>(p[i * s])) - static_cast<uint64_t>(lo);
            if (j > range) return false;
            ++mine[static_cast<size_t>(j)];
        }
    }
    // order of first appearance: scan until every present value has a code
    int64_t present = 0;
    for (size_t j = 0; j <= range; ++j) present += (ca[j] + cb[j]) > 0;
    for (int side = 0; side < 2 && ncat < present; ++side) {
        const NumView &v = side == 0 ? a : b;
        const T *p = static_cast<const T *>(v.data);
        const int64_t s = v.stride;
        for (int64_t i = 0; i < v.size && ncat < present; ++i) {
            const uint64_t j = static_cast<uint64_t>(static_cast<int64_t>(p[i * s])) - static_cast<uint64_t>(lo);
            if (j > range) return false;
            // a value written since the count that was not counted gets no code
            if (code_of[j] < 0 && (ca[j] | cb[j]) != 0) code_of[j] = ncat++;
        }
    }
    out.first.assign(static_cast<size_t>(ncat), 0);
    out.second.assign(static_cast<size_t>(ncat), 0);
    for (size_t j = 0; j <= range; ++j) {
        if (code_of[j] < 0) continue;
        out.first[static_cast<size_t>(code_of[j])] = ca[j];
        out.second[static_cast<size_t>(code_of[j])] = cb[j];
    }
    return true;
}

template <class T>
void categories_impl(const NumView &a, const NumView &b, CategoryCounts &out) {
    out.first.clear();
    out.second.clear();
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, uint64_t>) {
        if (categories_direct<T>(a, b, out)) return;
        out.first.clear();
        out.second.clear();
    }
    categories_hashed<T>(a, b, out);
}

// The values of an integer or boolean view as a contiguous view of kind
// `kind` (type U): the view itself when it is of that kind already,
// otherwise a copy held in `store`.
template <class U>
NumView widened(const NumView &v, NumKind kind, std::vector<U> &store) {
    if (v.kind == kind) return v;
    store.resize(static_cast<size_t>(v.size));
    dispatch_kind(v.kind, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_integral_v<T>)
            for (int64_t i = 0; i < v.size; ++i) store[static_cast<size_t>(i)] = static_cast<U>(item<T>(v, i));
        return 0;
    });
    NumView w;
    w.data = store.data();
    w.size = v.size;
    w.stride = 1;
    w.kind = kind;
    return w;
}

// ---------------------------------------------------------------- text

inline uint64_t hash_bytes(const char *p, size_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xff51afd7ed558ccdULL);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = mix64(h ^ w);
    }
    if (i < n) {
        uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);
        h = mix64(h ^ w ^ 0x5555555555555555ULL);
    }
    return h;
}

struct TextSlot {
    uint64_t hash;
    const char *p;
    size_t n;
    int64_t code;
};

class TextTable {
public:
    TextTable() { rehash(64); }

    int64_t find_or_add(uint64_t h, const char *p, size_t n, int64_t next, bool &added) {
        size_t i = h & mask_;
        while (slots_[i].p) {
            const TextSlot &s = slots_[i];
            if (s.hash == h && s.n == n && std::memcmp(s.p, p, n) == 0) {
                added = false;
                return s.code;
            }
            i = (i + 1) & mask_;
        }
        slots_[i] = TextSlot{h, p, n, next};
        added = true;
        if (++size_ * 2 > slots_.size()) rehash(slots_.size() * 2);
        return next;
    }

private:
    std::vector<TextSlot> slots_;
    size_t mask_ = 0, size_ = 0;

    void rehash(size_t cap) {
        std::vector<TextSlot> old = std::move(slots_);
        slots_.assign(cap, TextSlot{0, nullptr, 0, 0});
        mask_ = cap - 1;
        for (const TextSlot &s : old) {
            if (!s.p) continue;
            size_t i = s.hash & mask_;
            while (slots_[i].p) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
};

// Length in bytes of a fixed-width value without its trailing NUL characters.
inline size_t text_length(const char *p, int64_t itemsize, int charsize) {
    int64_t n = itemsize / charsize;
    while (n > 0) {
        const char *c = p + (n - 1) * charsize;
        bool zero = true;
        for (int k = 0; k < charsize; ++k)
            if (c[k]) {
                zero = false;
                break;
            }
        if (!zero) break;
        --n;
    }
    return static_cast<size_t>(n * charsize);
}

}  // namespace

DoubleScan scan_doubles(const double *values, int64_t size) {
    DoubleScan out;
    out.lowest = std::numeric_limits<double>::infinity();
    out.highest = -std::numeric_limits<double>::infinity();
    int64_t i = 0;
#if defined(__SSE2__)
    // two registers of two lanes each; a NaN never replaces a bound (minpd and
    // maxpd return their second operand then), infinities are counted here
    // and left out of the bounds below
    const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d low[2] = {infinity, infinity}, high[2] = {_mm_sub_pd(_mm_setzero_pd(), infinity),
                                                      _mm_sub_pd(_mm_setzero_pd(), infinity)};
    __m128i nans = _mm_setzero_si128(), infinities = _mm_setzero_si128();
    for (; i + 4 <= size; i += 4) {
        for (int r = 0; r < 2; ++r) {
            const __m128d x = _mm_loadu_pd(values + i + 2 * r);
            low[r] = _mm_min_pd(x, low[r]);
            high[r] = _mm_max_pd(x, high[r]);
            // a true comparison is all ones, -1 as an integer
            nans = _mm_sub_epi64(nans, _mm_castpd_si128(_mm_cmpunord_pd(x, x)));
            infinities = _mm_sub_epi64(infinities, _mm_castpd_si128(_mm_cmpeq_pd(_mm_and_pd(x, magnitude), infinity)));
        }
    }
    double lanes[2];
    int64_t counted[2];
    for (int r = 0; r < 2; ++r) {
        _mm_storeu_pd(lanes, low[r]);
        for (double x : lanes) out.lowest = x < out.lowest ? x : out.lowest;
        _mm_storeu_pd(lanes, high[r]);
        for (double x : lanes) out.highest = out.highest < x ? x : out.highest;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counted), nans);
    out.nan = counted[0] + counted[1];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counted), infinities);
    out.infinite = counted[0] + counted[1];
#endif
    for (; i < size; ++i) {
        const double x = values[i];
        out.lowest = x < out.lowest ? x : out.lowest;
        out.highest = out.highest < x ? x : out.highest;
        out.nan += x != x;
        out.infinite += std::fabs(x) == std::numeric_limits<double>::infinity();
    }
    if (out.infinite > 0) {
        // the bounds again without the infinite values (seldom: a sample that holds one)
        out.lowest = std::numeric_limits<double>::infinity();
        out.highest = -std::numeric_limits<double>::infinity();
        for (int64_t k = 0; k < size; ++k) {
            const double x = values[k];
            if (!std::isfinite(x)) continue;
            out.lowest = x < out.lowest ? x : out.lowest;
            out.highest = out.highest < x ? x : out.highest;
        }
    }
    return out;
}

EdgeStatus equal_width_edges(const NumView *views, size_t nviews, int64_t nbins, std::vector<double> &edges) {
    if (nviews == 0 || nbins < 1) return EdgeStatus::Empty;
    return dispatch_kind(views[0].kind, [&](auto tag) -> EdgeStatus {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, bool>) {
            return EdgeStatus::Unsupported;
        } else {
            return edges_impl<T>(views, nviews, nbins, edges);
        }
    });
}

void count_buckets(const NumView &v, const double *edges, size_t m, int64_t *counts, int64_t *missing) {
    count_buckets_of_samples(&v, 1, edges, m, &counts, missing);
}

void count_buckets_of_samples(const NumView *views, size_t nviews, const double *edges, size_t m,
                              int64_t *const *counts, int64_t *missing) {
    if (m < 2) {
        if (missing)
            for (size_t k = 0; k < nviews; ++k) missing[k] = count_missing(views[k]);
        return;
    }
    count_views(views, nviews, edges, m, counts, missing);
}

void count_buckets_i64(const NumView &v, const int64_t *edges, size_t m, int64_t *counts) {
    if (m < 2) return;
    dispatch_kind(v.kind, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, uint64_t>) {
            // not an integer comparison: callers compare these as doubles
            std::vector<double> d(edges, edges + m);
            count_views(&v, 1, d.data(), m, &counts, nullptr);
        } else if constexpr (std::is_same_v<T, bool>) {
            count_i64_impl<uint8_t>(v, edges, m, counts);
        } else {
            count_i64_impl<T>(v, edges, m, counts);
        }
        return 0;
    });
}

int64_t count_missing(const NumView &v) {
    return dispatch_kind(v.kind, [&](auto tag) -> int64_t {
        using T = decltype(tag);
        if constexpr (std::is_floating_point_v<T>) {
            std::vector<NumView> parts = view_parts(v);
            std::vector<int64_t> missing(parts.size(), 0);
            parallel_for(parts.size(), [&](size_t part) {
                int64_t count = 0;
                for (int64_t i = 0; i < parts[part].size; ++i) {
                    const T x = item<T>(parts[part], i);
                    count += !std::isfinite(x);
                }
                missing[part] = count;
            });
            int64_t total = 0;
            for (int64_t count : missing) total += count;
            return total;
        } else {
            return 0;
        }
    });
}

void count_categories(const NumView &a, const NumView &b, CategoryCounts &out) {
    dispatch_kind(a.kind, [&](auto tag) {
        using T = decltype(tag);
        categories_impl<T>(a, b, out);
        return 0;
    });
}

bool count_integer_categories(const NumView &a, const NumView &b, CategoryCounts &out) {
    if (!is_integer_kind(a.kind) && a.kind != NumKind::Bool) return false;
    if (!is_integer_kind(b.kind) && b.kind != NumKind::Bool) return false;
    auto is_signed = [](NumKind k) {
        return k == NumKind::I8 || k == NumKind::I16 || k == NumKind::I32 || k == NumKind::I64;
    };
    const bool u64 = a.kind == NumKind::U64 || b.kind == NumKind::U64;
    const bool signed_ = is_signed(a.kind) || is_signed(b.kind);
    out.first.clear();
    out.second.clear();
    if (u64 && !signed_) {
        // unsigned kinds only: every value is a uint64
        std::vector<uint64_t> wa, wb;
        NumView va = widened<uint64_t>(a, NumKind::U64, wa), vb = widened<uint64_t>(b, NumKind::U64, wb);
        categories_impl<uint64_t>(va, vb, out);
        return true;
    }
    if (u64) {
        // joined as float64 by numpy: exact, and so equal to integer
        // comparison, only within +-2^53
        constexpr uint64_t LIMIT = uint64_t(1) << 53;
        for (const NumView *v : {&a, &b}) {
            bool ok = dispatch_kind(v->kind, [&](auto tag) {
                using T = decltype(tag);
                if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                    for (int64_t i = 0; i < v->size; ++i) {
                        T x = item<T>(*v, i);
                        if constexpr (std::is_signed_v<T>) {
                            int64_t y = static_cast<int64_t>(x);
                            if (y > static_cast<int64_t>(LIMIT) || y < -static_cast<int64_t>(LIMIT)) return false;
                        } else {
                            if (static_cast<uint64_t>(x) > LIMIT) return false;
                        }
                    }
                }
                return true;
            });
            if (!ok) return false;
        }
    }
    std::vector<int64_t> wa, wb;
    NumView va = widened<int64_t>(a, NumKind::I64, wa), vb = widened<int64_t>(b, NumKind::I64, wb);
    categories_impl<int64_t>(va, vb, out);
    return true;
}

bool count_coded_categories(const NumView &a, const int64_t *ids_a, size_t nids_a, const NumView &b,
                            const int64_t *ids_b, size_t nids_b, int64_t nids, CategoryCounts &out) {
    auto signed_kind = [](NumKind k) {
        return k == NumKind::I8 || k == NumKind::I16 || k == NumKind::I32 || k == NumKind::I64;
    };
    if (!signed_kind(a.kind) || !signed_kind(b.kind) || nids < 0) return false;
    const NumView *views[2] = {&a, &b};
    const int64_t *ids[2] = {ids_a, ids_b};
    const size_t nid[2] = {nids_a, nids_b};
    // counts per code of each sample, then per category
    std::vector<int64_t> per_id[2];
    for (int side = 0; side < 2; ++side) {
        std::vector<int64_t> per_code(nid[side], 0);
        const NumView &v = *views[side];
        bool ok = dispatch_kind(v.kind, [&](auto tag) {
            using T = decltype(tag);
            if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                for (int64_t i = 0; i < v.size; ++i) {
                    int64_t c = static_cast<int64_t>(item<T>(v, i)) + 1;
                    if (c < 0 || static_cast<uint64_t>(c) >= nid[side]) return false;
                    ++per_code[static_cast<size_t>(c)];
                }
            }
            return true;
        });
        if (!ok) return false;
        per_id[side].assign(static_cast<size_t>(nids), 0);
        for (size_t c = 0; c < nid[side]; ++c) {
            if (!per_code[c]) continue;
            int64_t id = ids[side][c];
            if (id == LEFT_OUT_CATEGORY) continue;
            if (id < 0 || id >= nids) return false;
            per_id[side][static_cast<size_t>(id)] += per_code[c];
        }
    }
    // order of first appearance: scan until every present category has a place
    int64_t present = 0;
    for (int64_t j = 0; j < nids; ++j) present += (per_id[0][static_cast<size_t>(j)] + per_id[1][static_cast<size_t>(j)]) > 0;
    std::vector<int64_t> order_of(static_cast<size_t>(nids), -1);
    int64_t placed = 0;
    for (int side = 0; side < 2 && placed < present; ++side) {
        const NumView &v = *views[side];
        const int64_t *map = ids[side];
        dispatch_kind(v.kind, [&](auto tag) {
            using T = decltype(tag);
            if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                for (int64_t i = 0; i < v.size && placed < present; ++i) {
                    // the codes are read again without the interpreter lock:
                    // a code written since the count (a missing value, -1, whose
                    // category is not counted here, or a code out of range)
                    // is checked like any other and left without a place
                    const int64_t code = static_cast<int64_t>(item<T>(v, i)) + 1;
                    if (code < 0 || static_cast<uint64_t>(code) >= nid[side]) continue;
                    const int64_t id = map[static_cast<size_t>(code)];
                    if (id < 0 || id >= nids) continue;
                    if (order_of[static_cast<size_t>(id)] < 0 &&
                        (per_id[0][static_cast<size_t>(id)] | per_id[1][static_cast<size_t>(id)]) != 0)
                        order_of[static_cast<size_t>(id)] = placed++;
                }
            }
            return 0;
        });
    }
    out.first.assign(static_cast<size_t>(placed), 0);
    out.second.assign(static_cast<size_t>(placed), 0);
    for (int64_t j = 0; j < nids; ++j) {
        int64_t o = order_of[static_cast<size_t>(j)];
        if (o < 0) continue;
        out.first[static_cast<size_t>(o)] = per_id[0][static_cast<size_t>(j)];
        out.second[static_cast<size_t>(o)] = per_id[1][static_cast<size_t>(j)];
    }
    return true;
}

void count_text_categories(const TextView &a, const TextView &b, CategoryCounts &out) {
    TextTable table;
    out.first.clear();
    out.second.clear();
    int64_t ncat = 0;
    for (int side = 0; side < 2; ++side) {
        const TextView &v = side == 0 ? a : b;
        std::vector<int64_t> &mine = side == 0 ? out.first : out.second;
        for (int64_t i = 0; i < v.size; ++i) {
            const char *p = v.data + i * v.stride;
            size_t n = text_length(p, v.itemsize, v.charsize);
            bool added;
            // an empty value still needs a non-null pointer as its slot marker
            int64_t code = table.find_or_add(hash_bytes(p, n), n ? p : "", n, ncat, added);
            if (added) {
                out.first.push_back(0);
                out.second.push_back(0);
                ++ncat;
            }
            ++mine[static_cast<size_t>(code)];
        }
    }
}

// ---------------------------------------------------------------- distinct words

std::vector<int64_t> distinct_word_positions(const char *data, int64_t size, int64_t stride) {
    std::vector<int64_t> positions;
    std::vector<uint64_t> distinct;
    // open addressing over the words seen; a zero in `used` marks a free slot
    size_t capacity = 64, mask = capacity - 1;
    std::vector<uint64_t> slots(capacity);
    std::vector<uint8_t> used(capacity, 0);
    auto slot_of = [](uint64_t word) {
        word ^= word >> 33;
        word *= 0xff51afd7ed558ccdULL;
        word ^= word >> 33;
        return (size_t)word;
    };
    auto insert = [&](uint64_t word) {
        size_t i = slot_of(word) & mask;
        while (used[i]) {
            if (slots[i] == word) return false;
            i = (i + 1) & mask;
        }
        used[i] = 1;
        slots[i] = word;
        return true;
    };
    // a direct-mapped memo of words already seen answers most items without
    // a probe (objects lie at least 16 bytes apart: the low bits are skipped)
    constexpr size_t MEMO = 256;
    uint64_t memo[MEMO];
    bool memo_used[MEMO] = {};
    for (int64_t position = 0; position < size; ++position) {
        uint64_t word;
        std::memcpy(&word, data + position * stride, sizeof word);
        size_t memo_slot = (size_t)(word >> 4) & (MEMO - 1);
        if (memo_used[memo_slot] && memo[memo_slot] == word) continue;
        memo_used[memo_slot] = true;
        memo[memo_slot] = word;
        if (!insert(word)) continue;
        distinct.push_back(word);
        positions.push_back(position);
        if (distinct.size() * 2 > capacity) {
            capacity *= 2;
            mask = capacity - 1;
            slots.assign(capacity, 0);
            used.assign(capacity, 0);
            for (uint64_t kept : distinct) insert(kept);
        }
    }
    return positions;
}

namespace {

// Where each distinct word of a tally sits in it: open addressing over the
// tally's own words, each found again by its hash.
class WordIndex {
public:
    explicit WordIndex(WordCounts &tally) : tally_(tally) { rehash(64); }

    // the word's place in the tally, added there (first seen at `position`,
    // counted 0 times) when it is new
    size_t find_or_add(uint64_t word, int64_t position) {
        size_t i = static_cast<size_t>(mix64(word)) & mask_;
        while (slots_[i] != EMPTY) {
            if (tally_.words[slots_[i]] == word) return slots_[i];
            i = (i + 1) & mask_;
        }
        const size_t place = tally_.words.size();
        tally_.words.push_back(word);
        tally_.positions.push_back(position);
        tally_.counts.push_back(0);
        slots_[i] = place;
        if (tally_.words.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        return place;
    }

private:
    static constexpr size_t EMPTY = static_cast<size_t>(-1);
    WordCounts &tally_;
    std::vector<size_t> slots_;
    size_t mask_ = 0;

    void rehash(size_t capacity) {
        slots_.assign(capacity, EMPTY);
        mask_ = capacity - 1;
        for (size_t place = 0; place < tally_.words.size(); ++place) {
            size_t i = static_cast<size_t>(mix64(tally_.words[place])) & mask_;
            while (slots_[i] != EMPTY) i = (i + 1) & mask_;
            slots_[i] = place;
        }
    }
};

// The words of positions [begin, end) tallied in order of first appearance;
// false once more than `most` are distinct. A direct-mapped memo of the
// words met answers most items without a probe (objects lie at least 16
// bytes apart: the low bits are skipped).
bool tally_words(const char *data, int64_t begin, int64_t end, int64_t stride, size_t most, WordCounts &tally) {
    struct Memo {
        uint64_t word = 0;
        size_t place = static_cast<size_t>(-1);
    };
    constexpr size_t MEMO = 256;
    Memo memo[MEMO];
    WordIndex index(tally);
    for (int64_t position = begin; position < end; ++position) {
        uint64_t word;
        std::memcpy(&word, data + position * stride, sizeof word);
        Memo &met = memo[static_cast<size_t>(word >> 4) & (MEMO - 1)];
        if (met.word != word || met.place == static_cast<size_t>(-1)) {
            met.word = word;
            met.place = index.find_or_add(word, position);
            if (tally.words.size() > most) return false;
        }
        ++tally.counts[met.place];
    }
    return true;
}

// Parts of at least this many words go to separate threads.
constexpr int64_t WORD_PART_MIN = int64_t(1) << 17;

}  // namespace

bool count_distinct_words(const char *data, int64_t size, int64_t stride, size_t most, WordCounts &out) {
    out = WordCounts{};
    const int64_t parts = std::max<int64_t>(
        1, std::min<int64_t>(size / WORD_PART_MIN, static_cast<int64_t>(thread_limit())));
    if (parts == 1) return tally_words(data, 0, size, stride, most, out);
    const int64_t step = (size + parts - 1) / parts;
    std::vector<WordCounts> tallies(static_cast<size_t>(parts));
    std::vector<char> kept(static_cast<size_t>(parts), 0);
    parallel_for(static_cast<size_t>(parts), [&](size_t part) {
        const int64_t begin = static_cast<int64_t>(part) * step, end = std::min(size, begin + step);
        kept[part] = tally_words(data, begin, end, stride, most, tallies[part]);
    });
    // the parts in order: each word first appears where its earliest part saw it first
    WordIndex joined(out);
    for (size_t part = 0; part < tallies.size(); ++part) {
        if (!kept[part]) return false;
        const WordCounts &tally = tallies[part];
        for (size_t i = 0; i < tally.words.size(); ++i) {
            out.counts[joined.find_or_add(tally.words[i], tally.positions[i])] += tally.counts[i];
            if (out.words.size() > most) return false;
        }
    }
    return true;
}

}  // namespace kernels
}  // namespace zq
