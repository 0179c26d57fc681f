// Screening of a split search's candidates by cheap bounds of their sides'
// measures: a candidate whose best possible score cannot come near the best
// score measured so far is never measured, and the best candidate, its score
// and every candidate near it are those of measuring all of them.
//
// The bounds hold over a side's exact counts and are widened past the
// rounding of both the bound's own sum and the measure's figure (an absolute
// 1e-12 and a relative 1e-6, far above either: every sum below adds at most
// a few thousand terms whose absolute values add up to a few units), so a
// measured figure always lies inside them.
//
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include "kernels/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zq::kernels {

// A measure's bounds for one side: lower <= the measured figure <= upper
// (-inf and +inf where the counts give no bound).
struct MeasureBounds {
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
};

// Bounds of the Jensen-Shannon distance of two histograms' shares over
// `bins` buckets (as shares_jensen_shannon measures them: each sample's
// counts over their sum).
MeasureBounds jensen_shannon_bounds(const int64_t *base_counts, const int64_t *comparison_counts, int64_t bins);

// Bounds of psi of two histograms as quick_psi sums it: the shares of each
// sample's rows, an empty bucket's share counted as 0.0001.
MeasureBounds psi_bounds(const int64_t *base_counts, const int64_t *comparison_counts, int64_t base_rows,
                         int64_t comparison_rows, int64_t bins);

// Whether a candidate whose score cannot be better than `bound` lies further
// than `tolerance` (relative, at least absolute) from `best`, on its worse
// side: no rounding brings it near the best.
inline bool out_of_reach(double bound, double best, bool maximize, double tolerance) {
    const double gap = tolerance * std::max({1.0, std::fabs(best), std::fabs(bound)});
    return maximize ? bound < best - gap : bound > best + gap;
}

// Measures the candidates that may reach the best: bound(i) bounds candidate
// i's split score on its better side (NaN: unknown, always measured),
// measure(i) measures it and gives its score (NaN: none). The candidates go
// in parts of `grain` over the cores twice: the first pass bounds every
// candidate of its part and measures the one of the best bound, the second
// measures every other candidate whose bound is within reach of the best
// score it knows (the best of the first pass, raised by its part's own
// measures). Every candidate left out is worse than the best of all by more
// than `tolerance` (out_of_reach only grows more true as the best rises):
// the best score, the first candidate (in the caller's order) that reaches
// it and the candidates within `tolerance` of it are those of measuring
// all. Which candidates are measured depends on the candidates and `grain`
// alone, not on the threads. Returns which were measured.
template <class Bound, class Measure>
std::vector<char> measure_within_reach(size_t count, bool maximize, double tolerance, size_t grain, Bound &&bound,
                                       Measure &&measure) {
    std::vector<char> measured(count, 0);
    if (count == 0) return measured;
    grain = std::max<size_t>(grain, 1);
    const size_t parts = (count + grain - 1) / grain;
    std::vector<double> optimistic(count);
    const double no_score = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> part_best(parts, no_score);
    auto better = [&](double a, double b) {  // a better than b, NaN (unknown) before any figure
        if (std::isnan(b)) return false;
        if (std::isnan(a)) return true;
        return maximize ? a > b : a < b;
    };
    parallel_for(parts, [&](size_t part) {
        const size_t begin = part * grain, end = std::min(count, begin + grain);
        size_t lead = begin;
        for (size_t i = begin; i < end; ++i) {
            optimistic[i] = bound(i);
            if (better(optimistic[i], optimistic[lead])) lead = i;
        }
        measured[lead] = 1;
        part_best[part] = measure(lead);
    });
    bool found = false;
    double best = 0.0;
    auto raise = [&](bool &known, double &to, double score) {
        if (std::isnan(score)) return;
        if (!known || (maximize ? score > to : score < to)) to = score;
        known = true;
    };
    for (double score : part_best) raise(found, best, score);
    parallel_for(parts, [&](size_t part) {
        bool known = found;
        double own = best;
        for (size_t i = part * grain; i < std::min(count, (part + 1) * grain); ++i) {
            if (measured[i] || (known && !std::isnan(optimistic[i]) && out_of_reach(optimistic[i], own, maximize, tolerance)))
                continue;
            measured[i] = 1;
            raise(known, own, measure(i));
        }
    });
    return measured;
}

}  // namespace zq::kernels
