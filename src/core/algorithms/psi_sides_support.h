// psi of the sides of the drift split search's candidates, as the measure
// sums it: each side's shares of its base and comparison rows (an empty
// bucket's share counted as 0.0001), the logarithms of their ratios, then
// the side's terms (e - a) x log(e / a) added in NumPy's pairwise order.
//
// Every term is at least 0 (e - a and log(e / a) share their sign), so a
// side's psi summed with another logarithm than NumPy's (within a few units
// in the last place of it) lies within a few units in the last place of the
// measure's own sum: the search ranks every side by that sum
// (kernels::quick_psi) and takes NumPy's logarithm only for the sides of the
// candidates that can still reach the best score.
#pragma once

#include "host/host.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq::trees {

// One side of a candidate: the per-bin counts of its base and comparison
// rows, their totals, where its psi goes and how many of the bins its sum
// covers (the first; a side whose cells were put in the order the measure
// meets its categories holds only those, and is summed over only those).
struct PsiSide {
    const int64_t *base = nullptr, *comparison = nullptr;
    int64_t base_rows = 0, comparison_rows = 0;
    double *value = nullptr;
    int64_t bins = 0;
};

// How many candidate sides one part of a measure spread over the cores
// takes (psi, the Jensen-Shannon distance, the Kolmogorov-Smirnov
// statistic): a side costs a few operations per bin, so parts of about
// 2,048 bins keep the handing out of parts, and the helpers woken for a
// small node, below the work itself.
inline size_t sides_per_part(int64_t bin_count) {
    return (size_t)(bin_count >= 2048 ? 1 : 2048 / (bin_count < 1 ? 1 : bin_count));
}

// psi of every side exactly as the measure sums it, NumPy's logarithm taken
// in one call for all of them (needs the interpreter's lock).
void measure_psi_sides(const std::vector<PsiSide> &sides, int64_t bin_count);

}  // namespace zq::trees
