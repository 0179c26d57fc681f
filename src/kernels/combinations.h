// Column combinations whose product of distinct-value counts lies close to a
// row count: the search behind the guessing of table relations.
// Pure C++: no interpreter headers.
#pragma once

#include <cstdint>
#include <vector>

namespace zq {
namespace kernels {

// The combinations that matched, in the order they were visited: all of
// size 1, then of size 2, ..., each size in lexicographic order of column
// positions. `positions` holds the columns of every match one after the
// other, `sizes` how many columns each match has.
struct ProductMatches {
    std::vector<int32_t> positions;
    std::vector<int32_t> sizes;
    std::vector<double> similarity;
};

// Visits every combination of 1 to `max_depth` of the `count` columns and
// keeps those whose product p of `distinct_counts` satisfies
// p - (p - margin p) <= rows <= p + (p - margin p), evaluated in double
// precision as the interpreter does for an integer product and a float
// margin. The similarity of a match is 1 - |p - rows| / p (NaN for p = 0
// and no rows). A product beyond the range of int64 is carried in long
// double from the factor that overflows.
ProductMatches match_column_products(const int64_t *distinct_counts, int32_t count, int32_t max_depth, double margin,
                                     int64_t rows);

}  // namespace kernels
}  // namespace zq
