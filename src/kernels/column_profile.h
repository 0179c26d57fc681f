// Column scans for a dataset's feature profiles and histograms: the missing
// and infinite values of a numeric column, where its smallest and largest
// finite value lie, how many distinct finite values it holds up to a limit,
// and its counts over the right-closed bins of an equal-width cut.
// Pure C++: no interpreter headers.
#pragma once

#include "kernels/num_view.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zq {
namespace kernels {

struct ColumnScan {
    int64_t nan = 0, infinite = 0;
    // positions of the first smallest and the first largest finite value
    // (-1 when no value is finite)
    int64_t lowest_at = -1, highest_at = -1;
    // both 0.0 and -0.0 among the values: the sign of a zero bound depends
    // on the order of a reduction
    bool zero_signs_mixed = false;
    // distinct finite values (equal as numbers of the column's own type, 0.0
    // equal to -0.0), counted up to distinct_limit + 1; `integral` tells
    // whether those counted are whole numbers
    int64_t distinct = 0;
    bool integral = true;
    // position of a value (NaN aside) that is no whole number within the
    // int64 range: the first infinite or out-of-range one if there is any
    // (it makes a cast to int64 invalid), else the first fractional one; -1
    // when every value is a whole int64
    int64_t fractional_at = -1;
};

// One scan of `v`; distinct_limit 0 leaves `distinct` and `integral` alone.
ColumnScan scan_column(const NumView &v, int64_t distinct_limit = 0);

// Counts of the finite values of `v` over the bins (edges[i], edges[i + 1]]
// of m ascending edges, a value equal to edges[0] going to the first bin; the
// value is compared as a double, and one outside every bin is not counted
// (the rule of a right-closed cut that includes its lowest edge). counts
// receives m - 1 entries.
void count_cut_bins(const NumView &v, const double *edges, size_t m, int64_t *counts);

// The bin of x under that rule, of m ascending edges: -1 for a value outside
// every bin or not finite.
inline int64_t cut_bin(const double *edges, size_t m, double x) {
    if (!std::isfinite(x)) return -1;
    if (x == edges[0]) return 0;
    const size_t at = static_cast<size_t>(std::lower_bound(edges, edges + m, x) - edges);
    return at == 0 || at == m ? -1 : static_cast<int64_t>(at) - 1;
}

// Counts of the codes 0 .. ncodes - 1 of a signed integer view (other codes,
// -1 for a missing value among them, are not counted).
void count_codes(const NumView &v, int64_t ncodes, int64_t *counts);

}  // namespace kernels
}  // namespace zq
