// Two-sample Kolmogorov-Smirnov statistics of candidate splits against one
// reference sample, computed from per-value counts with SciPy's arithmetic
// (cdf = count at or below / size, statistic = largest absolute difference),
// so the statistics equal those of scipy.stats.ks_2samp. No Python headers.
#pragma once

#include "kernels/ks_distribution.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zq::kernels {

// The reference sample as counts over its sorted distinct values.
struct KsReference {
    std::vector<double> cdf;  // reference cdf at each distinct value
    size_t size = 0;
    bool has_nan = false;
};

// `ranks[i]` is the index of sample value i among the reference's distinct
// values, or -1 for a missing value. Builds the reference from the ranks of
// all its rows and the number of distinct values.
KsReference make_ks_reference(const int64_t *ranks, size_t rows, size_t distinct_count);

// Split scores of a continuous column over a node's rows: for each candidate
// threshold (ascending), the larger of the statistics of the rows at or
// below it and of the rows above it (rows with a missing column value on
// neither side); 0.0 when a side has fewer than 2 rows.
void ks_continuous_split_scores(const KsReference &reference, const double *column, const int64_t *ranks, size_t rows,
                                const double *candidates, size_t candidate_count, size_t distinct_count, double *scores);

// Split scores of a categorical column given as codes (-1 for a missing
// value): for each code 0..code_count-1, the rows with that code against the
// rest, scored as above.
void ks_categorical_split_scores(const KsReference &reference, const int64_t *codes, const int64_t *ranks, size_t rows,
                                 size_t code_count, size_t distinct_count, double *scores);

// The statistic of two samples given as counts over the same bins in
// ascending order of their values (see binned_ks_p_value), with the sizes.
struct BinnedKs {
    double statistic = std::numeric_limits<double>::quiet_NaN();
    int64_t base_rows = 0, comparison_rows = 0;
};
BinnedKs binned_ks_statistic(const int64_t *base_counts, const int64_t *comparison_counts, int64_t bins);

// The p-value of that statistic; NaN where either sample has no count.
// `method` (if given) is set to how it was computed.
double binned_ks_p_value(const BinnedKs &ks, KsMethod *method = nullptr);

// The p-values of the sides of a split search that can decide its choice,
// the search minimising the p-value (or maximising it): every side's proven
// bound where the exact lattice would be walked (ks_lattice_log_bound: the
// lower one minimising, the upper one maximising) and every cheap p-value
// first; then the lattice sides from the most promising bound on, over the
// cores, while a bound may still reach the best p-value of the sides before
// it (the sides walked do not depend on the threads). A candidate's score is
// the better of its sides, or its one side, so every p-value computed is no
// better than its candidate's score and the best of them no better than the
// best score: a side left out is worse than that, by more than the lattice's
// rounding, and takes the worst value (+inf minimising, -inf maximising),
// which keeps the best candidates, their order and their scores those of
// every side computed. Element i is sides[i]'s value (NaN where a sample has
// no count). With `exact_failed`, its element i is set where side i's exact
// p-value failed numerically and the asymptotic one serves.
std::vector<double> deciding_ks_p_values(const std::vector<BinnedKs> &sides, bool maximize,
                                         std::vector<char> *exact_failed = nullptr);

// The two-sample p-value (ks_2samp, method "auto") of two samples given as
// counts over the same bins in ascending order of their values: the
// empirical distribution functions compared after each bin that holds a
// value, with SciPy's arithmetic, so that where every bin is one distinct
// value the statistic and p-value are those of the values themselves. NaN
// where either sample has no count.
double binned_ks_p_value(const int64_t *base_counts, const int64_t *comparison_counts, int64_t bins);

}  // namespace zq::kernels
