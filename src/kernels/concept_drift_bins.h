// The concept-drift split search over binned columns: every split column of a
// tree binned once (bucket edges for numbers, codes for categories, missing
// values a code of their own), then for each node one pass over its rows per
// column fills the per-bin (target class, feature class) counts of both
// samples, and every candidate split is scored from those counts.
// Pure C++: no interpreter headers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/concept_drift_split.h"
#include "kernels/parallel.h"

namespace zq::kernels {

// The bucket edges of a numeric column from its values on both samples (NaN
// left out): every distinct value where there are at most `most_edges` of
// them (`exact`: a bucket per value), else the distinct linear quantiles of
// the base values at k / most_edges (k = 1 .. most_edges - 1).
std::vector<double> concept_bucket_edges(const double *base, int64_t base_rows, const double *comparison,
                                         int64_t comparison_rows, int64_t most_edges, bool &exact);

// The bucket of each value: the first edge at or above it (a value above the
// last edge: edges.size()); NaN: edges.size() + 1.
void concept_bucket_codes(const double *values, int64_t rows, const std::vector<double> &edges, int32_t *codes);

// A numeric column bucketed on both samples: its edges and whether they are
// exact (concept_bucket_edges), and each row's bucket on each sample
// (concept_bucket_codes), written into the given vectors.
void concept_bucket_samples(const double *base, int64_t base_rows, const double *comparison, int64_t comparison_rows,
                            int64_t most_edges, std::vector<double> &edges, bool &exact,
                            std::vector<int32_t> &base_codes, std::vector<int32_t> &comparison_codes);

// body(from, to) over the rows 0 .. rows - 1 in pieces of 65,536, over the cores.
template <class Body>
void concept_row_pieces(size_t rows, Body &&body) {
    constexpr size_t kRowsPerPiece = size_t(1) << 16;
    parallel_for((rows + kRowsPerPiece - 1) / kRowsPerPiece, [&](size_t piece) {
        const size_t from = piece * kRowsPerPiece;
        body(from, std::min(rows, from + kRowsPerPiece));
    });
}

// The rows of one sample a node's flags keep (any nonzero byte), in order,
// appended to `kept`; the flags are read in pieces over the cores.
void concept_flagged_rows(const uint8_t *flags, int64_t rows, std::vector<int64_t> &kept);

// counts[c] (cell_count of them, set here): the flagged rows whose cell is c;
// a cell outside 0 .. cell_count - 1 counts nowhere. Over the cores.
void concept_flagged_cell_counts(const uint8_t *flags, const int32_t *cells, int64_t rows, int64_t cell_count,
                                 int64_t *counts);

// One binned column on both samples: codes 0 .. values - 1 are values (for a
// number, code k holds the values in (edge k-1, edge k]), code `values` is a
// missing value.
struct ConceptBinnedColumn {
    const int32_t *x_codes = nullptr, *y_codes = nullptr;
    int32_t values = 0;
    bool categorical = false;
    // a number's bucket edges (values - 1 of them); `exact`: each a value of its own
    const double *edges = nullptr;
    bool exact = false;
};

// The rows of a node on both samples and the (target class, feature class)
// cell of each of them, in the same order (cells[i] of row rows[i]; -1: a
// row in no table), read once per node for all its columns.
struct ConceptNodeRows {
    const int64_t *x_rows = nullptr, *y_rows = nullptr;
    int64_t x_count = 0, y_count = 0;
    const int32_t *x_cells = nullptr, *y_cells = nullptr;
};

struct ConceptSplitRule {
    double min_samples = 2.0;  // a side of at least this many base rows is large
    bool maximize = true;
    ConceptTables tables;
};

// The best split of one column at a node: the code of the category (`==`),
// or the bound of the left side (`<=`); code -1 for none.
struct ConceptColumnBest {
    int32_t code = -1;
    double value = std::numeric_limits<double>::quiet_NaN();
    double score = std::numeric_limits<double>::quiet_NaN();
};

// The fractions of the candidate quantiles of a continuous column at a node
// of `rows` rows: steps of max(min_samples / rows, 0.01); none where the node
// is too small for a ladder (the median stands in).
std::vector<double> quantile_ladder_fractions(double min_samples, double rows);

// Scores every candidate of the column at the node, each side against the
// rest of the node (missing values included, as the trees score a split), the
// two sides combined as the trees combine them (the side alone that reaches min_samples stands for
// the split, else the better side); the first best in ascending code order.
// Candidates of a number are the node's base quantiles at `fractions` (NumPy's
// linear quantiles, the median and then the mean without fractions) where
// each value has a bucket of its own, else the upper edges of the buckets
// holding those quantiles; of a category, every category with base rows at
// the node. A column with at most one value at the node has no candidate.
ConceptColumnBest best_concept_split(const ConceptBinnedColumn &column, const ConceptNodeRows &node,
                                     const ConceptSplitRule &rule, const std::vector<double> &fractions);

// Working memory of the search of one column at a node (the codes of the
// node's rows, or the rows of each (bin, cell) pair), kept by a caller from
// one column to the next so a large node's buffers are not made anew for
// every column; one caller at a time.
struct ConceptSplitMemory {
    std::vector<int32_t> base_codes, comparison_codes;
    std::vector<int64_t> base_bin_cells, comparison_bin_cells;
};
ConceptColumnBest best_concept_split(const ConceptBinnedColumn &column, const ConceptNodeRows &node,
                                     const ConceptSplitRule &rule, const std::vector<double> &fractions,
                                     ConceptSplitMemory &memory);

}  // namespace zq::kernels
