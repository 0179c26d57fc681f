// Concept-drift score of one side of a split from its class tables: for each
// class of the score feature, the distribution of the target's classes given
// that class on the base rows against the comparison rows, measured; the
// side's score is the largest measure. Pure C++: no interpreter headers.
//
// The figures agree with the interpreter's own computation up to the rounding
// of sums (the measures there sum with NumPy's pairwise summation); callers
// that need the exact figure of a near tie re-score it through the interpreter.
#pragma once

#include <cstdint>
#include <vector>

namespace zq::kernels {

enum class ConceptMeasure { KlDivergence, JensenShannonDistance, EarthMover };

// The shape of the class tables of one tree: cells[target * features + feature]
// count rows whose target and score feature fall in those classes. A class
// takes part in a side's table when it is one of the pooled categories
// (`all_*` true) or when it is counted on the base or the comparison rows.
struct ConceptTables {
    int64_t targets = 0, features = 0;
    bool all_targets = false, all_features = false;
    ConceptMeasure measure = ConceptMeasure::KlDivergence;
};

// The Jensen-Shannon distance (natural logarithm) of two histograms given as
// counts over the same `bins` buckets, each normalised to shares as SciPy's
// jensenshannon normalises them; NaN where either holds no count.
double binned_jensen_shannon(const int64_t *base_counts, const int64_t *comparison_counts, int64_t bins);

// SciPy's rel_entr(x, y) as its current releases compute it: x log(x / y)
// for positive x and y (the logarithm of 1 + (x - y) / y where x / y lies
// in (0.5, 2)), 0 for x = 0 and y >= 0, +inf otherwise, NaN for NaN.
double scipy_relative_entropy(double x, double y);

// The Jensen-Shannon distance of two samples' bucket shares (each bucket's
// count over the sample's rows) with SciPy's arithmetic, step by step: each
// share vector over its NumPy sum, their mean m, the relative entropies
// x log(x / m) (0 where x is 0) added in NumPy's pairwise order, then
// sqrt((left + right) / 2). NaN where either sample has no row.
double shares_jensen_shannon(const int64_t *base_counts, int64_t base_rows, const int64_t *comparison_counts,
                             int64_t comparison_rows, int64_t bins);

// Buffers of one thread's side scores, reused from one side to the next.
struct ConceptWorkspace {
    std::vector<int64_t> base_targets, comparison_targets, base_features, comparison_features;
    std::vector<int64_t> target_classes, feature_classes;
    std::vector<double> expected, actual;
    std::vector<double> merged, terms;  // the earth mover's distance's
};

// The side's score, NaN when it has no base or no comparison row.
double concept_drift_side_score(const int64_t *base_cells, const int64_t *comparison_cells, const ConceptTables &tables);
double concept_drift_side_score(const int64_t *base_cells, const int64_t *comparison_cells, const ConceptTables &tables,
                                ConceptWorkspace &workspace);

}  // namespace zq::kernels
