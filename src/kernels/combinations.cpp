/*
 * Walks the column combinations with one index vector that is advanced in place, restarting from
 * 0, 1, 2, ... for each size. Every combination's product is computed afresh and tested against
 * the row count, and a match is appended to the result's three vectors together, which keeps them
 * aligned. The work grows with the number of combinations, so `max_depth` is what bounds it.
 */
#include "kernels/combinations.h"

#include <cmath>

namespace zq {
namespace kernels {

namespace {

// The product of the counts at `columns`, exact while it fits in int64.
long double column_product(const int64_t *distinct_counts, const int32_t *columns, int32_t size) {
    int64_t exact = 1;
    for (int32_t index = 0; index < size; ++index) {
        int64_t next;
        if (__builtin_mul_overflow(exact, distinct_counts[columns[index]], &next)) {
            long double wide = static_cast<long double>(exact);
            // `exact` still excludes the factor that overflowed, so the wide product resumes at
            // `index` itself.
            for (int32_t rest = index; rest < size; ++rest) wide *= static_cast<long double>(distinct_counts[columns[rest]]);
            return wide;
        }
        exact = next;
    }
    return static_cast<long double>(exact);
}

// A margin nearer 1 narrows the band: product 100 with margin 0.9 accepts 90 to 110 rows.
bool within_band(double product, double margin, double rows) {
    double delta = product - margin * product;
    double lower = product - delta, upper = product + delta;
    return lower <= rows && rows <= upper;
}

}  // namespace

ProductMatches match_column_products(const int64_t *distinct_counts, int32_t count, int32_t max_depth, double margin,
                                     int64_t rows) {
    ProductMatches matches;
    const double row_count = static_cast<double>(rows);
    std::vector<int32_t> columns;
    for (int32_t size = 1; size <= max_depth && size <= count; ++size) {
        columns.resize(size);
        for (int32_t index = 0; index < size; ++index) columns[index] = index;
        while (true) {
            double product = static_cast<double>(column_product(distinct_counts, columns.data(), size));
            if (within_band(product, margin, row_count)) {
                matches.positions.insert(matches.positions.end(), columns.begin(), columns.end());
                matches.sizes.push_back(size);
                matches.similarity.push_back(1.0 - std::fabs(product - row_count) / product);
            }
            // next combination in lexicographic order
            int32_t slot = size - 1;
            while (slot >= 0 && columns[slot] == count - size + slot) --slot;
            if (slot < 0) break;
            // With 4 columns and size 2, {0, 3} has its last slot at the maximum, so slot 0 moves
            // to 1 and the next combination is {1, 2}.
            ++columns[slot];
            for (int32_t later = slot + 1; later < size; ++later) columns[later] = columns[later - 1] + 1;
        }
    }
    return matches;
}

}  // namespace kernels
}  // namespace zq
