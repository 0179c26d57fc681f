// Column scans for feature profiles and histograms (see column_profile.h).
#include "kernels/column_profile.h"
#include "kernels/hash_mix.h"

#include "kernels/num_dispatch.h"
#include "kernels/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace zq {
namespace kernels {

namespace {

// A set of at most `limit` 64-bit keys, open addressing over a table that
// stays under half full.
class SmallKeySet {
public:
    // The table never grows, so it is sized here for the limit: the smallest power of two from 16
    // up that is at least 2 * limit + 2. A limit of 7 gives 16 slots, one of 8 gives 32. The power
    // of two lets insert wrap with a mask, and the slots left free guarantee that its probe ends.
    explicit SmallKeySet(int64_t limit) : limit_(limit) {
        size_t capacity = 16;
        while (capacity < static_cast<size_t>(2 * limit + 2)) capacity *= 2;
        slots_.assign(capacity, 0);
        used_.assign(capacity, 0);
    }
    // False once the set would grow past its limit (the key is then not kept).
    bool insert(uint64_t key) {
        size_t mask = slots_.size() - 1;
        for (size_t at = static_cast<size_t>(mix64(key)) & mask;; at = (at + 1) & mask) {
            if (!used_[at]) {
                // The limit is tested only once a free slot shows the key to be new, so a full set
                // still returns true for a key it holds.
                if (static_cast<int64_t>(keys_.size()) >= limit_) return false;
                used_[at] = 1;
                slots_[at] = key;
                keys_.push_back(key);
                return true;
            }
            if (slots_[at] == key) return true;
        }
    }
    const std::vector<uint64_t> &keys() const { return keys_; }

private:
    int64_t limit_;
    std::vector<uint64_t> slots_;
    // Zero is a valid key (the number 0 has it), so a slot's content can't tell whether it is
    // taken.
    std::vector<char> used_;
    std::vector<uint64_t> keys_;
};

// The key of a value: equal keys for equal values of one type (0.0 and -0.0
// share theirs).
template <class T>
uint64_t key_of(T x) {
    if constexpr (std::is_floating_point_v<T>) {
        // Widening float32 to double is exact, so different values keep different bits. NaN must
        // not come here, as its bit patterns vary; scan_part drops it first.
        double d = x == 0 ? 0.0 : static_cast<double>(x);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return bits;
    } else {
        return static_cast<uint64_t>(x);
    }
}

// Undoes key_of. A signed -1 was sign-extended to 2^64 - 1 and has to pass through int64_t to come
// back as -1.
template <class T>
double value_of_key(uint64_t key) {
    if constexpr (std::is_floating_point_v<T>) {
        double d;
        std::memcpy(&d, &key, sizeof d);
        return d;
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<double>(static_cast<int64_t>(key));
    } else {
        return static_cast<double>(key);
    }
}

// A whole number that an int64 holds (the range is [-2^63, 2^63)).
inline bool castable_int64(double x) { return x >= -0x1p63 && x < 0x1p63; }
// The range test also shuts out the infinities, which trunc leaves unchanged and which would
// otherwise pass as whole.
inline bool whole_int64(double x) { return castable_int64(x) && std::trunc(x) == x; }

struct PartScan {
    ColumnScan scan;
    bool positive_zero = false, negative_zero = false, overflow = false;
    int64_t uncastable_at = -1;
    std::vector<uint64_t> keys;
};

// Scans one part, adding `offset` so that positions refer to the whole view. NaN must leave first:
// as a starting bound it would make each later comparison false. An infinity leaves only after the
// cast check, which has to record it, but before the bounds and the key set.
template <class T>
void scan_part(const NumView &v, int64_t offset, int64_t limit, PartScan &out) {
    ColumnScan &scan = out.scan;
    T lowest{}, highest{};
    SmallKeySet set(limit > 0 ? limit + 1 : 0);
    bool counting = limit > 0;
    for (int64_t i = 0; i < v.size; ++i) {
        const T x = item<T>(v, i);
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(x)) {
                ++scan.nan;
                continue;
            }
            // The first uncastable value ends this check, since it outranks whatever fractional
            // value was or would be found.
            if (out.uncastable_at < 0 && !whole_int64(static_cast<double>(x))) {
                if (!castable_int64(static_cast<double>(x)))
                    out.uncastable_at = offset + i;
                else if (scan.fractional_at < 0)
                    scan.fractional_at = offset + i;
            }
            if (std::isinf(x)) {
                ++scan.infinite;
                continue;
            }
            if (x == 0) (std::signbit(x) ? out.negative_zero : out.positive_zero) = true;
        }
        // lowest_at below zero means no finite value has been seen yet. Both comparisons are
        // strict, so ties keep the earlier position, and they run in T, so large integers are not
        // rounded.
        if (scan.lowest_at < 0) {
            lowest = highest = x;
            scan.lowest_at = scan.highest_at = offset + i;
        } else if (x < lowest) {
            lowest = x;
            scan.lowest_at = offset + i;
        } else if (highest < x) {
            highest = x;
            scan.highest_at = offset + i;
        }
        // A refusal ends only the counting; the bounds and tallies still need the remaining rows.
        if (counting && !set.insert(key_of<T>(x))) {
            counting = false;
            out.overflow = true;
        }
    }
    out.keys = set.keys();
}

// Scans the parts in parallel, each into its own PartScan, then merges them serially. The merge
// must follow part order, because that makes the positions kept the first ones in the view.
template <class T>
ColumnScan scan_typed(const NumView &v, int64_t limit) {
    const std::vector<NumView> parts = view_parts(v);
    std::vector<PartScan> scans(parts.size());
    std::vector<int64_t> offsets(parts.size(), 0);
    for (size_t i = 1; i < parts.size(); ++i) offsets[i] = offsets[i - 1] + parts[i - 1].size;
    parallel_for(parts.size(), [&](size_t i) { scan_part<T>(parts[i], offsets[i], limit, scans[i]); });
    ColumnScan out;
    bool positive_zero = false, negative_zero = false, overflow = false;
    int64_t uncastable_at = -1;
    SmallKeySet set(limit > 0 ? limit + 1 : 0);
    for (const PartScan &part : scans) {
        const ColumnScan &scan = part.scan;
        out.nan += scan.nan;
        out.infinite += scan.infinite;
        positive_zero |= part.positive_zero;
        negative_zero |= part.negative_zero;
        if (scan.lowest_at >= 0) {
            if (out.lowest_at < 0 || item<T>(v, scan.lowest_at) < item<T>(v, out.lowest_at))
                out.lowest_at = scan.lowest_at;
            if (out.highest_at < 0 || item<T>(v, out.highest_at) < item<T>(v, scan.highest_at))
                out.highest_at = scan.highest_at;
        }
        if (out.fractional_at < 0) out.fractional_at = scan.fractional_at;
        if (uncastable_at < 0) uncastable_at = part.uncastable_at;
        overflow |= part.overflow;
        // Parts can share values, so their keys are merged rather than their counts added: {1, 2}
        // and {2, 3} hold three distinct values, not four. One part's overflow already settles the
        // whole view.
        for (size_t k = 0; !overflow && k < part.keys.size(); ++k) overflow = !set.insert(part.keys[k]);
    }
    out.zero_signs_mixed = positive_zero && negative_zero;
    // With a fraction at position 3 and an infinity at 900 in a later part, 900 is reported.
    if (uncastable_at >= 0) out.fractional_at = uncastable_at;
    if (limit > 0) {
        // The sets take limit + 1 keys, so under a limit of 2 both three and thirty distinct
        // values give 3.
        out.distinct = overflow ? limit + 1 : static_cast<int64_t>(set.keys().size());
        // This is an ordinary `if`, so the loop is compiled for integer types too and value_of_key
        // needs its integer branches.
        if (!overflow && std::is_floating_point_v<T>)
            for (uint64_t key : set.keys()) {
                const double d = value_of_key<T>(key);
                if (std::trunc(d) != d) out.integral = false;
            }
    }
    return out;
}

template <class T>
void count_part(const NumView &v, const double *edges, size_t m, int64_t *counts) {
    for (int64_t i = 0; i < v.size; ++i) {
        // With edges 0, 1, 2 the values 0 and 1 fall in bin 0 and 1.5 in bin 1, while 2.5 gives -1
        // and is skipped.
        const int64_t bin = cut_bin(edges, m, static_cast<double>(item<T>(v, i)));
        if (bin >= 0) ++counts[bin];
    }
}

}  // namespace

ColumnScan scan_column(const NumView &v, int64_t distinct_limit) {
    return dispatch_kind(v.kind, [&](auto tag) {
        using T = decltype(tag);
        return scan_typed<T>(v, distinct_limit);
    });
}

// Needs at least two edges, as m - 1 sizes both the output and the partial counts. Each part
// counts into its own vector, so the parallel loop shares no counter.
void count_cut_bins(const NumView &v, const double *edges, size_t m, int64_t *counts) {
    std::fill(counts, counts + (m - 1), int64_t(0));
    const std::vector<NumView> parts = view_parts(v);
    std::vector<std::vector<int64_t>> partial(parts.size(), std::vector<int64_t>(m - 1, 0));
    dispatch_kind(v.kind, [&](auto tag) {
        using T = decltype(tag);
        parallel_for(parts.size(), [&](size_t i) { count_part<T>(parts[i], edges, m, partial[i].data()); });
        return 0;
    });
    for (const std::vector<int64_t> &part : partial)
        for (size_t b = 0; b + 1 < m; ++b) counts[b] += part[b];
}

void count_codes(const NumView &v, int64_t ncodes, int64_t *counts) {
    std::fill(counts, counts + ncodes, int64_t(0));
    const std::vector<NumView> parts = view_parts(v);
    std::vector<std::vector<int64_t>> partial(parts.size(), std::vector<int64_t>(static_cast<size_t>(ncodes), 0));
    dispatch_kind(v.kind, [&](auto tag) {
        using T = decltype(tag);
        // A view of any other kind leaves the partial counts, and so the result, at zero.
        if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
            parallel_for(parts.size(), [&](size_t i) {
                int64_t *local = partial[i].data();
                for (int64_t r = 0; r < parts[i].size; ++r) {
                    const int64_t code = static_cast<int64_t>(item<T>(parts[i], r));
                    if (code >= 0 && code < ncodes) ++local[code];
                }
            });
        return 0;
    });
    for (const std::vector<int64_t> &part : partial)
        for (int64_t c = 0; c < ncodes; ++c) counts[c] += part[static_cast<size_t>(c)];
}

}  // namespace kernels
}  // namespace zq
