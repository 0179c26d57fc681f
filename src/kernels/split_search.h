// Split search of the segment trees over column buffers.
//
// A tree sorts each continuous column once (row positions of the non-missing
// values, ascending) and factorises each categorical column once (codes in the
// interpreter's order of the distinct values, -1 for a missing value). For one
// node, given its row mask, these kernels propose the candidates of a column
// (NumPy's linear quantiles of the node's non-missing values) and score every
// candidate of the column in one pass with running per-side counts.
//
// The score of a side is its share of hits (correct predictions): the
// accuracy of the side. A split leaves the node's other rows (missing values
// included) on the right side, as the element-wise negation of the left test does.
// Pure C++: no interpreter headers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zq::kernels {

// How two side scores become one split score.
struct SplitRule {
    int64_t min_samples = 2;
    bool maximize = true;
};

// The best candidate of one column: its position among the column's
// candidates (-1: no candidate won) and its score.
struct ColumnBest {
    int64_t candidate = -1;
    double score = 0.0;
    int64_t distinct = 0;  // distinct non-missing values of the column at the node
};

// One continuous column at one node: node values in ascending order with their hits.
struct SortedNodeColumn {
    std::vector<double> values;
    std::vector<uint8_t> hits;
};

// Rows of `order` (ascending non-missing values of the column) that the node's mask holds.
SortedNodeColumn gather_sorted(const int64_t *order, int64_t order_length, const uint8_t *mask,
                               int64_t rows, const double *values, const uint8_t *hits);

// Number of distinct values of an ascending sequence.
int64_t count_distinct_sorted(const std::vector<double> &sorted_values);

// NumPy's quantile with linear interpolation of ascending `sorted_values` at
// each fraction, bit for bit, then the distinct results ascending.
std::vector<double> linear_quantiles_distinct(const std::vector<double> &sorted_values,
                                              const std::vector<double> &fractions);

// Accuracy split score of one split: left rows and hits, node rows and hits.
// Returns false for a split that has no usable score (a side of fewer than
// two rows, or no number).
bool accuracy_split_score(int64_t left_rows, int64_t left_hits, int64_t node_rows, int64_t node_hits,
                          const SplitRule &rule, double &score);

// Whether `candidate` is a strictly better split score than `best`.
inline bool better_score(double candidate, double best, bool maximize) {
    return maximize ? candidate > best : candidate < best;
}

// Every candidate `<= value` of a continuous column scored in one ascending pass.
ColumnBest best_continuous_accuracy(const SortedNodeColumn &column, const std::vector<double> &candidates,
                                    int64_t node_rows, int64_t node_hits, const SplitRule &rule);

// Every category present at the node scored as `== category`.
ColumnBest best_categorical_accuracy(const int32_t *codes, int64_t rows, int64_t categories,
                                     const uint8_t *mask, const uint8_t *hits, int64_t node_rows,
                                     int64_t node_hits, const SplitRule &rule);

// Runs work(0..count-1) on up to `threads` worker threads; the first error
// raised by a worker is raised again here once every worker has stopped.
void run_parallel(int64_t count, int threads, const std::function<void(int64_t)> &work);

}  // namespace zq::kernels

namespace zq::kernels {
// Row positions of the non-missing (non-NaN) values, in ascending order of
// value; equal values keep their row order.
std::vector<int64_t> ascending_order(const double *values, int64_t rows);
}  // namespace zq::kernels

namespace zq::kernels {

// Bin of each value among ascending `edges` as the library's histogram counts
// it (a value equal to the last edge falls in the last bin), -1 for a value
// outside the edges or missing.
std::vector<int32_t> bin_ids(const double *values, int64_t rows, const std::vector<double> &edges);

// Per candidate: the rows of the left side and their per-bin counts
// (candidates x bins, row-major).
struct LeftCounts {
    std::vector<int64_t> rows;
    std::vector<int64_t> bins;
};

// Rows of a node and their per-bin counts.
LeftCounts node_counts(const uint8_t *mask, int64_t rows, const int32_t *bins, int64_t bin_count);

// Left sides `<= candidate` of a continuous column, one ascending pass.
LeftCounts left_counts_continuous(const int64_t *order, int64_t order_length, const uint8_t *mask, int64_t rows,
                                  const double *values, const int32_t *bins, int64_t bin_count,
                                  const std::vector<double> &candidates);

// Left sides `== category` of a categorical column, for every category code.
LeftCounts left_counts_categorical(const int32_t *codes, int64_t rows, int64_t categories, const uint8_t *mask,
                                   const int32_t *bins, int64_t bin_count);

}  // namespace zq::kernels
