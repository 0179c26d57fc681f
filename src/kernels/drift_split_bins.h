// The drift split search over bucketed split columns: each split column is
// bucketed once per search (a bucket per value up to a bound, else quantile
// buckets), and at a node one pass over the node's rows groups them by bucket;
// the per-bin counts of every candidate's left side are then summed bucket by
// bucket, the rows of the one bucket a bound falls inside read value by value,
// so the counts and the candidates are exactly those of the rows' values.
// Pure C++: no interpreter headers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kernels/split_search.h"

namespace zq::kernels {

// The rows a node holds of the base (x) and the comparison (y) sample, as
// row positions.
struct NodeRowLists {
    const int64_t *x_rows = nullptr, *y_rows = nullptr;
    int64_t x_count = 0, y_count = 0;
};

// The positions of the rows a flag array keeps.
std::vector<int64_t> kept_rows(const uint8_t *mask, int64_t rows);

// A continuous split column bucketed over both samples: bucket k < edge_count
// holds the values in (edge k-1, edge k], bucket edge_count those above the
// last edge, code edge_count + 1 a missing value (see concept_bucket_codes).
// `exact`: every bucket holds one value (the edges are the distinct values).
struct BucketedColumn {
    const int32_t *x_codes = nullptr, *y_codes = nullptr;
    const double *x_values = nullptr, *y_values = nullptr;
    const double *edges = nullptr;
    int64_t edge_count = 0;
    bool exact = false;
};

// One split of a node's rows: `== code` over the codes of a categorical
// column, else `<= bound` over the values (a missing value on the right).
struct ListedSplit {
    const int32_t *x_codes = nullptr, *y_codes = nullptr;
    const double *x_values = nullptr, *y_values = nullptr;
    int32_t code = 0;
    double bound = 0.0;
};

// One side's per-bin counts of the base and the comparison sample.
struct SideCells {
    int64_t *base = nullptr, *comparison = nullptr;
};

// Both sides' per-bin counts of a split (bin_count cells each) put in the
// order in which a measure of categories meets the bins over a side's rows,
// the base rows then the comparison rows, each ascending: the bins the
// side's base rows hold by their first row, then those only its comparison
// rows hold by theirs, in the first cells (0 in the others). The listed rows
// are read until every bin a side holds is met. The number of bins each
// side holds (left, right).
std::pair<int64_t, int64_t> order_split_sides(const NodeRowLists &node, const int32_t *x_bins, const int32_t *y_bins,
                                              int64_t bin_count, const ListedSplit &split, SideCells left,
                                              SideCells right);

// The node's rows and per-bin counts, from its row list.
LeftCounts listed_node_counts(const int64_t *rows, int64_t count, const int32_t *bins, int64_t bin_count);

// Left sides `== category` of a categorical column at the listed rows.
LeftCounts listed_left_counts_categorical(const int32_t *codes, const int64_t *rows, int64_t count,
                                          int64_t categories, const int32_t *bins, int64_t bin_count);

// What drift_split_counts gives for the node, read from the buckets: the
// candidates (NumPy's linear quantiles of the node's base values at
// `fractions`, or the bounds in `candidates` where there are no fractions),
// the left sides of both samples, and whether the node holds more than one
// distinct base value (`distinct` 2) or not (0 or 1).
DriftSplitCounts bucketed_drift_split_counts(const NodeRowLists &node, const int32_t *x_bins, const int32_t *y_bins,
                                             int64_t bin_count, const BucketedColumn &column,
                                             const std::vector<double> &fractions, std::vector<double> candidates);

// psi of one side of a candidate from its per-bin counts of base and
// comparison rows and their totals, as the measure sums it (an empty bucket's
// share counted as 0.0001, the terms (e - a) x log(e / a) added in NumPy's
// pairwise order) but with the C library's logarithm: every term is at least
// 0, so the sum lies within a few units in the last place of the measure's.
// NaN where the side has no comparison row.
double quick_psi(const int64_t *base, const int64_t *comparison, int64_t base_rows, int64_t comparison_rows,
                 int64_t bin_count);

}  // namespace zq::kernels
