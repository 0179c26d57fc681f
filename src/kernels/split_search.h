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

#include <cmath>
#include <cstdint>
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

// Two side scores as one split score, as the trees' score_split combines
// them: the side alone that reaches min_samples stands for the split; else
// the better side, a NaN side giving way to the other (NaN: no score).
inline double combined_sides(double left, double right, bool left_large, bool right_large, bool maximize) {
    if (left_large != right_large) return left_large ? left : right;
    if (std::isnan(left)) return right;
    if (std::isnan(right)) return left;
    return better_score(right, left, maximize) ? right : left;
}

// Every candidate `<= value` of a continuous column scored in one ascending pass.
ColumnBest best_continuous_accuracy(const SortedNodeColumn &column, const std::vector<double> &candidates,
                                    int64_t node_rows, int64_t node_hits, const SplitRule &rule);

// Every category present at the node scored as `== category`.
ColumnBest best_categorical_accuracy(const int32_t *codes, int64_t rows, int64_t categories,
                                     const uint8_t *mask, const uint8_t *hits, int64_t node_rows,
                                     int64_t node_hits, const SplitRule &rule);

// A rate difference between the privileged and the unprivileged rows (the
// bias metrics taken with metric_diff): each row's code holds in bit 0 that
// it counts in the privileged rate's denominator, in bit 1 in its numerator,
// in bits 2 and 3 the same of the unprivileged rate. `hits` of
// SortedNodeColumn carry these codes for a rate search.
struct RateTally {
    int64_t rows = 0;
    int64_t counts[4] = {0, 0, 0, 0};
    void add(uint8_t code) {
        ++rows;
        for (int bit = 0; bit < 4; ++bit) counts[bit] += (code >> bit) & 1;
    }
};

// Tally of the rows of `mask` (all rows where null).
RateTally rate_tally(const uint8_t *codes, int64_t rows, const uint8_t *mask);

// numerator / denominator of the privileged rows minus that of the
// unprivileged rows; NaN where either group has no denominator row.
double rate_difference(const RateTally &tally);

// The split score of a left side within its node as the metric tree combines
// its sides: a side of fewer than two rows is no split; the side alone that
// reaches min_samples stands for the split; else the better side, a NaN
// side giving way to the other. False when there is no number.
bool rate_split_score(const RateTally &left, const RateTally &node, const SplitRule &rule, double &score);

// Every candidate `<= value` of a continuous column (hits: the rate codes).
ColumnBest best_continuous_rate(const SortedNodeColumn &column, const std::vector<double> &candidates,
                                const RateTally &node, const SplitRule &rule);

// Every category present at the node scored as `== category`.
ColumnBest best_categorical_rate(const int32_t *codes, int64_t rows, int64_t categories, const uint8_t *mask,
                                 const uint8_t *rate_codes, const RateTally &node, const SplitRule &rule);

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

// The same bins written to `ids` (`rows` of them), the rows split over the
// cores in blocks.
void bin_ids_into(const double *values, int64_t rows, const std::vector<double> &edges, int32_t *ids);

// Per candidate: the rows of the left side and their per-bin counts
// (candidates x bins, row-major).
struct LeftCounts {
    std::vector<int64_t> rows;
    std::vector<int64_t> bins;
};

}  // namespace zq::kernels

namespace zq::kernels {

// A node of a drift split search: the rows it holds of the base (x) and the
// comparison (y) sample, and each row's bin among the measure's fixed bins.
struct DriftNode {
    const uint8_t *x_mask = nullptr, *y_mask = nullptr;
    int64_t x_rows = 0, y_rows = 0;
    const int32_t *x_bins = nullptr, *y_bins = nullptr;
    int64_t bin_count = 0;
};

// A categorical column of the search over both samples: its codes (-1: a
// value the base lacks) and its number of categories.
struct DriftColumnBuffers {
    const int32_t *x_codes = nullptr, *y_codes = nullptr;
    int64_t categories = 0;
};

// The left sides of every candidate of one column at one node, on both
// samples, and the number of distinct values the column holds there.
struct DriftSplitCounts {
    std::vector<double> candidates;  // a continuous column's bounds, ascending
    LeftCounts base, comparison;
    int64_t distinct = 0;
};

}  // namespace zq::kernels
