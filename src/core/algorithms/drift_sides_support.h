// The sides of the drift split search's candidates and how they are
// measured (psi, the Jensen-Shannon distance, the Kolmogorov-Smirnov
// p-value): the columns a search collected, what it reads of the tree and the
// node, every candidate's per-bin counts on each side, and the scoring of
// those sides over the cores (see split_search_support.cpp for the search).
#pragma once

#include "core/algorithms/prepared_columns_support.h"
#include "host/host.h"
#include "kernels/concept_drift_split.h"
#include "kernels/split_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq::trees {

// Whether a natively summed score may equal `best` once summed as the
// measure sums it.
inline bool near_score(double score, double best) {
    if (std::isinf(best) || std::isinf(score)) return score == best;
    return std::fabs(score - best) <= 1e-9 * std::max(1.0, std::fabs(best));
}

// One column of a drift split search: what the tree prepared for it, the
// candidates the hooks gave (when the node is too small for quantiles), and
// the kernel's counts.
struct DriftColumn {
    Py_ssize_t position;
    nb::object feature, fallback_candidates;
    HeldColumn prepared, y_prepared;
    bool categorical = false;
    std::vector<double> fractions, fallback_bounds;
    kernels::DriftSplitCounts counts;
};

// A candidate split with its score, for the confirmation of near ties.
struct ScoredCandidate {
    const DriftColumn *column;
    int64_t slot;
    double score;
    double left = 0.0, right = 0.0;  // the sides' measures (NaN: no score)
    bool left_failed = false, right_failed = false;  // see ColumnSides
};

// What a drift search needs of the tree and the node, read once.
struct DriftSearch {
    kernels::SplitRule rule;
    double min_samples = 0.0;
    int64_t node_rows = 0;
    bool concept = false;  // concept drift over (target class, feature class) cells, else psi over bins
    bool jensen_shannon = false;      // the Jensen-Shannon distance over bins in place of psi
    bool kolmogorov_smirnov = false;  // the Kolmogorov-Smirnov p-value over ordered bins
    bool first_appearance = false;    // near ties summed again in the order a side's rows meet its bins
    kernels::ConceptTables tables;
};

// The two sides of every candidate of one column (the categories present at
// the node, or the continuous bounds), as the measure reads them: per-bin
// counts of both samples on each side, and each side's measure once scored.
struct ColumnSides {
    const DriftColumn *column = nullptr;
    std::vector<int64_t> slots;
    std::vector<int64_t> base_left, base_right, comparison_left, comparison_right;
    std::vector<int64_t> base_left_rows, base_right_rows, comparison_left_rows, comparison_right_rows;
    std::vector<bool> usable;
    // the bins each side's measure sums (the first of its cells; all where empty)
    std::vector<int64_t> left_bins, right_bins;
    std::vector<double> left_values, right_values;
    // the sides whose exact Kolmogorov-Smirnov p-value failed numerically
    std::vector<char> left_failed, right_failed;
};

// psi of every side of every column that can split the node, as the measure sums it.
void psi_of_sides(std::vector<ColumnSides> &all, const DriftSearch &search, int64_t bin_count);

// The Jensen-Shannon distance of every side that can reach the best split.
void measure_all_sides(std::vector<ColumnSides> &all, const DriftSearch &search, int64_t bin_count);

// The Kolmogorov-Smirnov p-value of the sides that can decide the node's split.
void measure_ks_sides(std::vector<ColumnSides> &all, const DriftSearch &search, int64_t bin_count);

// Appends every candidate of one column that has a score.
void score_column_sides(const ColumnSides &sides, const DriftSearch &search, std::vector<ScoredCandidate> &scored);

}  // namespace zq::trees
