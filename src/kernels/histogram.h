// Histogram kernels: bucket edges and bucket counts of numeric samples, and
// category counts of numeric and fixed-width text samples.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/num_view.h"

namespace zq {
namespace kernels {

// Equal-width edges over the smallest and largest value of the views taken
// together (all of one kind), NaN and infinite values left out: edge i is
// (i / nbins * 100) * ((max - min) / 100) + min, except the last, which is max
// itself (the formula can round below it and lose the largest value). The
// range max - min is taken in the sample's own floating type (float for
// float32), and exactly for integers (no wrap-around).
enum class EdgeStatus {
    Ok,
    Empty,        // no values at all
    NoNumbers,    // every value is NaN or infinite
    Unsupported,  // a kind without a range (bool)
};
EdgeStatus equal_width_edges(const NumView *views, size_t nviews, int64_t nbins, std::vector<double> &edges);

// The equal-width edges of equal_width_edges for a range already found: the
// smallest and largest value and `range`, their difference (which may exceed
// the largest double: the edges are then computed without overflowing).
void range_edges(double lowest, double highest, double range, int64_t nbins, std::vector<double> &edges);

// One pass over a contiguous run of doubles: the smallest and largest finite
// value (lowest > highest when none is finite), and how many values are NaN
// and how many infinite.
struct DoubleScan {
    double lowest, highest;
    int64_t nan = 0, infinite = 0;
};
DoubleScan scan_doubles(const double *values, int64_t size);

// Per-bucket counts of the values of `v` with explicit edges, by the rule of
// numpy.histogram: bucket i holds edges[i] <= x < edges[i + 1], the last
// bucket also holds x == edges[m - 1]; values outside the edges, NaN and
// infinities are not counted (infinite values are left out as missing values
// are, even between infinite edges). The edges must be sorted ascending, hold no NaN, and number
// m >= 2; counts receives m - 1 entries. Values are compared as doubles
// (numpy's common type of any number with a floating edge). `missing`, when
// given, receives what count_missing would (in the same pass).
void count_buckets(const NumView &v, const double *edges, size_t m, int64_t *counts, int64_t *missing = nullptr);
// The same for several samples with one set of edges, their parts counted by
// one set of threads: `counts[k]` receives the m - 1 counts of views[k],
// `missing[k]` (when given) its missing values.
void count_buckets_of_samples(const NumView *views, size_t nviews, const double *edges, size_t m,
                              int64_t *const *counts, int64_t *missing = nullptr);
// Same with integer edges, for integer data other than uint64 (compared as int64).
void count_buckets_i64(const NumView &v, const int64_t *edges, size_t m, int64_t *counts);

// The number of values left out as missing: NaN and infinities (0 for kinds
// without them).
int64_t count_missing(const NumView &v);

// Category counts over two samples, categories in order of first appearance
// in the first sample followed by the second. Values are equal as the
// interpreter's numbers of one type are (0.0 equals -0.0). NaN values are
// missing: they are left out, no category and no count. Both views must be
// of one kind.
struct CategoryCounts {
    std::vector<int64_t> first, second;  // per category
};
void count_categories(const NumView &a, const NumView &b, CategoryCounts &out);

// Category counts over two integer or boolean samples of different kinds,
// values compared as the integers they hold (True is 1). The interpreter's
// counters see the same categories only where numpy joins the two kinds
// without loss: uint64 against a signed kind joins as float64, so that pair
// is counted only when every value lies within +-2^53; false otherwise, with
// `out` unspecified.
bool count_integer_categories(const NumView &a, const NumView &b, CategoryCounts &out);

// Category counts over the codes of two categorical samples (signed integer
// views; -1 marks a missing value). `ids_a[c + 1]` is the category of code c
// of the first sample (`ids_a[0]` that of a missing value), numbered below
// `nids`, so that equal categories of the two samples share one number; an id
// of -1 marks a code that cannot be counted here, and LEFT_OUT_CATEGORY one
// whose values are left out (missing values). Categories come out in order
// of first appearance in the first sample followed by the second. False when
// a code is out of range or maps to -1, with `out` unspecified.
constexpr int64_t LEFT_OUT_CATEGORY = -2;
bool count_coded_categories(const NumView &a, const int64_t *ids_a, size_t nids_a, const NumView &b,
                            const int64_t *ids_b, size_t nids_b, int64_t nids, CategoryCounts &out);

// A one-dimensional strided buffer of fixed-width text (numpy's "U" with
// charsize 4, "S" with charsize 1). Trailing NUL characters are not part of a
// value, as for the scalars numpy hands out.
struct TextView {
    const char *data = nullptr;
    int64_t size = 0;
    int64_t stride = 0;    // in bytes
    int64_t itemsize = 0;  // in bytes
    int charsize = 4;
};
void count_text_categories(const TextView &a, const TextView &b, CategoryCounts &out);

// The position of the first appearance of each distinct 64-bit word of a
// strided buffer (`stride` in bytes), in order. An object array's items are
// the addresses of its values: these are the positions of its distinct
// objects, found without touching any of them (the caller reads the objects
// at those positions once it holds the interpreter's lock again).
std::vector<int64_t> distinct_word_positions(const char *data, int64_t size, int64_t stride);

// The distinct 64-bit words of a strided buffer (`stride` in bytes) with the
// position of each one's first appearance and how often it occurs, in order
// of first appearance: an object array's objects counted by address, without
// touching any of them. Large buffers are counted in parts on the kernels'
// threads and the parts' tallies joined in order, so the outcome does not
// depend on the number of threads. False, with `out` unspecified, once more
// than `most` distinct words turn up (a buffer of mostly distinct objects).
struct WordCounts {
    std::vector<uint64_t> words;
    std::vector<int64_t> positions;  // of each word's first appearance
    std::vector<int64_t> counts;
};
bool count_distinct_words(const char *data, int64_t size, int64_t stride, size_t most, WordCounts &out);

}  // namespace kernels
}  // namespace zq
