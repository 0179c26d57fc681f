// The measures of the drift split search's candidate sides (see
// drift_sides_support.h).
#include "core/algorithms/drift_sides_support.h"
#include "core/algorithms/psi_sides_support.h"
#include "core/measures/drift_measures.h"
#include "kernels/drift_split_bins.h"
#include "kernels/ks_distribution.h"
#include "kernels/ks_split.h"
#include "kernels/pairwise_sum.h"
#include "kernels/parallel.h"
#include "kernels/side_screening.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace zq::trees {

namespace {

// The optimistic bound of a usable candidate's split score (see
// kernels::measure_within_reach): its sides' bounds (the upper ones where the
// split maximises the measure, else the lower ones) combined as
// score_column_sides combines its sides, which keeps the better side or the
// side that stands alone, so the combination bounds the score.
template <class SideBounds>
double optimistic_score(const ColumnSides &sides, size_t k, const DriftSearch &search, int64_t bin_count,
                        SideBounds &&bounds_of) {
    const size_t offset = k * (size_t)bin_count;
    const double no_score = std::numeric_limits<double>::quiet_NaN();
    auto side_bound = [&](bool left) {
        const std::vector<int64_t> &held = left ? sides.left_bins : sides.right_bins;
        const int64_t bins = held.empty() ? bin_count : held[k];
        const kernels::MeasureBounds bounds =
            left ? bounds_of(&sides.base_left[offset], &sides.comparison_left[offset], sides.base_left_rows[k],
                             sides.comparison_left_rows[k], bins)
                 : bounds_of(&sides.base_right[offset], &sides.comparison_right[offset], sides.base_right_rows[k],
                             sides.comparison_right_rows[k], bins);
        return search.rule.maximize ? bounds.upper : bounds.lower;
    };
    const double left = sides.comparison_left_rows[k] == 0 ? no_score : side_bound(true);
    const double right = sides.comparison_right_rows[k] == 0 ? no_score : side_bound(false);
    return kernels::combined_sides(left, right, sides.base_left_rows[k] >= search.rule.min_samples,
                                   sides.base_right_rows[k] >= search.rule.min_samples, search.rule.maximize);
}

// Candidates per part of the screening: enough that a part's first measure
// screens the rest of it, at least the parts of the plain measure.
size_t screening_grain(int64_t bin_count) { return std::max<size_t>(32, sides_per_part(bin_count) / 2); }

// A candidate left unmeasured by the screening: no side of it has a figure,
// so it has no score and score_column_sides passes it by.
void leave_unmeasured(std::vector<ColumnSides> &all, const std::vector<std::pair<size_t, size_t>> &items,
                      const std::vector<char> &measured) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (measured[i]) continue;
        all[items[i].first].left_values[items[i].second] = std::numeric_limits<double>::quiet_NaN();
        all[items[i].first].right_values[items[i].second] = std::numeric_limits<double>::quiet_NaN();
    }
}

// The split score of one candidate from its sides' figures, as score_column_sides combines them.
double candidate_score(const ColumnSides &sides, size_t k, const DriftSearch &search) {
    const double no_score = std::numeric_limits<double>::quiet_NaN();
    return kernels::combined_sides(sides.comparison_left_rows[k] == 0 ? no_score : sides.left_values[k],
                                   sides.comparison_right_rows[k] == 0 ? no_score : sides.right_values[k],
                                   sides.base_left_rows[k] >= search.rule.min_samples,
                                   sides.base_right_rows[k] >= search.rule.min_samples, search.rule.maximize);
}

}  // namespace

// psi of every side of every column that can split the node, as the measure
// sums it (see psi_sides_support.h): every side summed over the cores with
// the C library's logarithm, then the sides of the candidates whose split
// score lies within kPsiContention of the best one summed again with NumPy's.
// A quick sum lies within a few units in the last place of the measure's, so
// every other candidate stays further from the best than any rounding (or
// the near-tie confirmation) reaches: the winner, its score and its sides'
// scores are the measure's own.
constexpr double kPsiContention = 1e-8;

// How far from the best score a candidate left unmeasured lies at the least
// (kernels::out_of_reach): beyond kPsiContention and near_score's tolerance.
constexpr double kScreeningTolerance = 2e-8;

void psi_of_sides(std::vector<ColumnSides> &all, const DriftSearch &search, int64_t bin_count) {
    if (bin_count <= 0) return;
    std::vector<std::pair<size_t, size_t>> items;  // (column, candidate)
    for (size_t c = 0; c < all.size(); ++c)
        for (size_t k = 0; k < all[c].slots.size(); ++k)
            if (all[c].usable[k]) items.emplace_back(c, k);  // no split: its sides are never read
    auto side_of = [&](size_t c, size_t k, bool left) {
        ColumnSides &sides = all[c];
        const size_t offset = k * (size_t)bin_count;
        const std::vector<int64_t> &held = left ? sides.left_bins : sides.right_bins;
        const int64_t bins = held.empty() ? bin_count : held[k];
        return left ? PsiSide{&sides.base_left[offset], &sides.comparison_left[offset], sides.base_left_rows[k],
                              sides.comparison_left_rows[k], &sides.left_values[k], bins}
                    : PsiSide{&sides.base_right[offset], &sides.comparison_right[offset], sides.base_right_rows[k],
                              sides.comparison_right_rows[k], &sides.right_values[k], bins};
    };
    std::vector<double> scores(items.size(), std::numeric_limits<double>::quiet_NaN());
    {
        // the quick sums only of the candidates whose sides' bounds
        // (kernels::psi_bounds) may reach the best: every other one lies
        // further than kScreeningTolerance (above kPsiContention) from it
        nb::gil_scoped_release unlocked;
        auto bounds_of = [](const int64_t *base, const int64_t *comparison, int64_t base_rows, int64_t comparison_rows,
                            int64_t bins) { return kernels::psi_bounds(base, comparison, base_rows, comparison_rows, bins); };
        const std::vector<char> measured = kernels::measure_within_reach(
            items.size(), search.rule.maximize, kScreeningTolerance, screening_grain(bin_count),
            [&](size_t i) { return optimistic_score(all[items[i].first], items[i].second, search, bin_count, bounds_of); },
            [&](size_t i) {
                for (bool left : {true, false}) {
                    const PsiSide side = side_of(items[i].first, items[i].second, left);
                    *side.value = kernels::quick_psi(side.base, side.comparison, side.base_rows, side.comparison_rows, side.bins);
                }
                return candidate_score(all[items[i].first], items[i].second, search);
            });
        leave_unmeasured(all, items, measured);
    }
    // each candidate's split score as score_column_sides combines its sides
    bool found = false;
    double best = 0.0;
    for (size_t i = 0; i < items.size(); ++i) {
        scores[i] = candidate_score(all[items[i].first], items[i].second, search);
        if (std::isnan(scores[i])) continue;
        if (!found || kernels::better_score(scores[i], best, search.rule.maximize)) best = scores[i];
        found = true;
    }
    if (!found) return;
    std::vector<PsiSide> contending;
    for (size_t i = 0; i < items.size(); ++i) {
        if (std::isnan(scores[i]) ||
            std::fabs(scores[i] - best) > kPsiContention * std::max({1.0, std::fabs(best), std::fabs(scores[i])}))
            continue;
        contending.push_back(side_of(items[i].first, items[i].second, true));
        contending.push_back(side_of(items[i].first, items[i].second, false));
    }
    measure_psi_sides(contending, bin_count);
}

// The Jensen-Shannon distance or the concept-drift measure of every side of
// every column of the node, the sides of all columns spread over the cores
// together. The Jensen-Shannon distance is taken only of the candidates
// whose sides' bounds (kernels::jensen_shannon_bounds) may reach the best
// score (kernels::measure_within_reach): every other one is worse than the
// best by more than near_score's tolerance, so the winner, its score and
// the near ties are those of measuring every side.
void measure_all_sides(std::vector<ColumnSides> &all, const DriftSearch &search, int64_t bin_count) {
    // the Jensen-Shannon distance of the sides' shares, as the measure hands them to SciPy
    auto side_score = [&](const int64_t *base, int64_t base_rows, const int64_t *comparison, int64_t comparison_rows,
                          const std::vector<int64_t> &held, size_t k) {
        if (search.jensen_shannon)
            return kernels::shares_jensen_shannon(base, base_rows, comparison, comparison_rows,
                                                  held.empty() ? bin_count : held[k]);
        return kernels::concept_drift_side_score(base, comparison, search.tables);
    };
    std::vector<std::pair<size_t, size_t>> items;  // (column, candidate)
    for (size_t c = 0; c < all.size(); ++c)
        for (size_t k = 0; k < all[c].slots.size(); ++k)
            if (all[c].usable[k]) items.emplace_back(c, k);  // no split: its sides are never read
    auto measure_side = [&](size_t part) {
        auto [c, k] = items[part / 2];
        ColumnSides &sides = all[c];
        size_t offset = k * (size_t)bin_count;
        if (part % 2 == 0)
            sides.left_values[k] = side_score(&sides.base_left[offset], sides.base_left_rows[k],
                                              &sides.comparison_left[offset], sides.comparison_left_rows[k],
                                              sides.left_bins, k);
        else
            sides.right_values[k] = side_score(&sides.base_right[offset], sides.base_right_rows[k],
                                               &sides.comparison_right[offset], sides.comparison_right_rows[k],
                                               sides.right_bins, k);
    };
    nb::gil_scoped_release unlocked;
    if (!search.jensen_shannon) {
        kernels::parallel_for_grained(items.size() * 2, 1, measure_side);
        return;
    }
    auto bounds_of = [](const int64_t *base, const int64_t *comparison, int64_t, int64_t, int64_t bins) {
        return kernels::jensen_shannon_bounds(base, comparison, bins);
    };
    const std::vector<char> measured = kernels::measure_within_reach(
        items.size(), search.rule.maximize, kScreeningTolerance, screening_grain(bin_count),
        [&](size_t i) { return optimistic_score(all[items[i].first], items[i].second, search, bin_count, bounds_of); },
        [&](size_t i) {
            measure_side(2 * i);
            measure_side(2 * i + 1);
            return candidate_score(all[items[i].first], items[i].second, search);
        });
    leave_unmeasured(all, items, measured);
}

// The Kolmogorov-Smirnov p-value of the sides that can decide the node's
// split. A candidate reads only the side that reaches min_samples alone, or
// both, and never a side without comparison rows (see score_column_sides).
// The exact lattice, the bulk of the cost, is walked only where it can change
// the choice: every side's proven bound (kernels::ks_lattice_log_bound) is
// read first and every cheap p-value computed; then the lattice sides are
// taken from the most promising bound on (the lowest lower bound where the
// split minimises the p-value, the highest upper bound where it maximises
// it), over the cores, while a bound may still reach the best p-value of the
// sides before it. A candidate's score is the better of its sides, or its
// one side, so every p-value computed is no better than its candidate's
// score, and the best of them no better than the best score: a side left out
// is worse than that, by more than the lattice's rounding. It takes the worst
// value (+inf or -inf), which keeps its candidate's score where its other
// side decides and otherwise leaves the candidate worse than the best, so
// the best candidates, their order and their scores stay those of every side
// computed.
void measure_ks_sides(std::vector<ColumnSides> &all, const DriftSearch &search, int64_t bin_count) {
    struct Side {
        size_t column, candidate;
        bool left;
    };
    std::vector<Side> sides;
    for (size_t c = 0; c < all.size(); ++c) {
        const ColumnSides &column = all[c];
        for (size_t k = 0; k < column.slots.size(); ++k) {
            if (!column.usable[k]) continue;
            const bool left_large = column.base_left_rows[k] >= search.rule.min_samples;
            const bool right_large = column.base_right_rows[k] >= search.rule.min_samples;
            const bool read_left = left_large == right_large || left_large;
            const bool read_right = left_large == right_large || right_large;
            if (read_left && column.comparison_left_rows[k] > 0) sides.push_back(Side{c, k, true});
            if (read_right && column.comparison_right_rows[k] > 0) sides.push_back(Side{c, k, false});
        }
    }
    nb::gil_scoped_release unlocked;
    std::vector<kernels::BinnedKs> statistics(sides.size());
    kernels::parallel_for_grained(sides.size(), sides_per_part(bin_count), [&](size_t index) {
        const Side &side = sides[index];
        const ColumnSides &column = all[side.column];
        const size_t offset = side.candidate * (size_t)bin_count;
        statistics[index] = side.left ? kernels::binned_ks_statistic(&column.base_left[offset], &column.comparison_left[offset], bin_count)
                                      : kernels::binned_ks_statistic(&column.base_right[offset], &column.comparison_right[offset], bin_count);
    });
    std::vector<char> failed;
    std::vector<double> values = kernels::deciding_ks_p_values(statistics, search.rule.maximize, &failed);
    for (ColumnSides &column : all) {
        column.left_failed.assign(column.slots.size(), 0);
        column.right_failed.assign(column.slots.size(), 0);
    }
    for (size_t index = 0; index < sides.size(); ++index) {
        const Side &side = sides[index];
        ColumnSides &column = all[side.column];
        (side.left ? column.left_values : column.right_values)[side.candidate] = values[index];
        (side.left ? column.left_failed : column.right_failed)[side.candidate] = failed[index];
    }
}

// Appends every candidate of one column that has a score, its two sides
// combined as the tree's score_split combines them.
void score_column_sides(const ColumnSides &sides, const DriftSearch &search, std::vector<ScoredCandidate> &scored) {
    const double no_score = std::numeric_limits<double>::quiet_NaN();
    for (size_t k = 0; k < sides.slots.size(); ++k) {
        if (!sides.usable[k]) continue;
        const double score = candidate_score(sides, k, search);
        if (std::isnan(score)) continue;
        const double left = sides.comparison_left_rows[k] == 0 ? no_score : sides.left_values[k];
        const double right = sides.comparison_right_rows[k] == 0 ? no_score : sides.right_values[k];
        const bool left_failed = !sides.left_failed.empty() && sides.left_failed[k];
        const bool right_failed = !sides.right_failed.empty() && sides.right_failed[k];
        scored.push_back({sides.column, sides.slots[k], score, left, right, left_failed, right_failed});
    }
}

}  // namespace zq::trees
