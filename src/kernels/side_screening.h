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
#include <numeric>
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

// Measures the candidates that may reach the best, best bound first:
// `optimistic[i]` bounds candidate i's split score on its better side (NaN:
// unknown, measured first), measure(i) measures it and gives its score
// (NaN: none). The candidates are measured in rounds over the cores, each
// round taking the next ones in order of their bounds whose bound is within
// reach of the best score measured before it; the rest are left unmeasured.
// Every candidate left out is provably worse than the best of all by more
// than `tolerance` (out_of_reach): the best score, the first candidate
// (in the caller's order) that reaches it and the candidates within
// `tolerance` of it are those of measuring all. Returns which candidates
// were measured.
template <class Measure>
std::vector<char> measure_within_reach(const std::vector<double> &optimistic, bool maximize, double tolerance,
                                       size_t grain, Measure &&measure) {
    const size_t count = optimistic.size();
    std::vector<char> measured(count, 0);
    const double unknown = maximize ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    auto bound_of = [&](size_t i) { return std::isnan(optimistic[i]) ? unknown : optimistic[i]; };
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return maximize ? bound_of(a) > bound_of(b) : bound_of(a) < bound_of(b);
    });
    std::vector<double> scores(count, std::numeric_limits<double>::quiet_NaN());
    bool found = false;
    double best = 0.0;
    // the first round small (its best is most often the best of all), each
    // next one larger
    size_t at = 0, round = std::max<size_t>(64, 4 * std::max<size_t>(grain, 1));
    std::vector<size_t> batch;
    while (at < count) {
        // the next candidates within reach of the best so far (each checked
        // on its own bound: the order only makes the best come early)
        batch.clear();
        for (; at < count && batch.size() < round; ++at)
            if (!found || !out_of_reach(bound_of(order[at]), best, maximize, tolerance)) batch.push_back(order[at]);
        parallel_for_grained(batch.size(), grain, [&](size_t index) { scores[batch[index]] = measure(batch[index]); });
        for (size_t i : batch) {
            measured[i] = 1;
            if (std::isnan(scores[i])) continue;
            if (!found || (maximize ? scores[i] > best : scores[i] < best)) best = scores[i];
            found = true;
        }
        round *= 8;
    }
    return measured;
}

}  // namespace zq::kernels
