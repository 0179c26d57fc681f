/*
 * Works in three passes: every column is classified and centred, the products of all regular
 * columns are summed over row ranges, and the sums become coefficients. The first pass fills a
 * Column per input and a state; columns that are not Regular drop out, so later loops run over a
 * compact list of indices. Each row range writes to its own slice of partial sums, so the threads
 * need no lock. The last pass uses the diagonal products as squared norms, and may still set a
 * column aside before any pair is written.
 */
#include "kernels/pairwise_correlation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "kernels/parallel.h"

namespace zq {
namespace kernels {

namespace {

constexpr size_t kBlock = 256;          // rows transformed and multiplied at a time
constexpr size_t kRangeRows = 4096;     // fewest rows of one summed row range
constexpr size_t kMostRanges = 64;      // most row ranges
constexpr size_t kMostPartials = 1 << 22;  // most partial sums kept at once

// Sum of values[0, size) by four running sums, added at the end.
double block_sum(const double *values, size_t size) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        s0 += values[i];
        s1 += values[i + 1];
        s2 += values[i + 2];
        s3 += values[i + 3];
    }
    for (; i < size; ++i) s0 += values[i];
    return (s0 + s1) + (s2 + s3);
}

// Dot product with the lanes of block_sum: for size 6, elements 0 to 3 go to s0 to s3, and 4 and 5
// both join s0.
double block_dot(const double *x, const double *y, size_t size) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        s0 += x[i] * y[i];
        s1 += x[i + 1] * y[i + 1];
        s2 += x[i + 2] * y[i + 2];
        s3 += x[i + 3] * y[i + 3];
    }
    for (; i < size; ++i) s0 += x[i] * y[i];
    return (s0 + s1) + (s2 + s3);
}

double mean_of(const double *values, size_t rows) {
    double total = 0.0;
    for (size_t start = 0; start < rows; start += kBlock) total += block_sum(values + start, std::min(kBlock, rows - start));
    return total / static_cast<double>(rows);
}

// Average ranks from 1: a run of equal values shares the mean of its positions.
void average_ranks(const double *values, size_t rows, double *ranks) {
    // Each value carries its row through the sort, so its rank can be written back there. The
    // values must hold no NaN, which has no place in the sort's order; prepare returns before this
    // call if one is present.
    std::vector<std::pair<double, size_t>> order(rows);
    for (size_t i = 0; i < rows; ++i) order[i] = {values[i], i};
    std::sort(order.begin(), order.end());
    for (size_t start = 0; start < rows;) {
        size_t end = start + 1;
        while (end < rows && order[end].first == order[start].first) ++end;
        // For values 5, 2, 5 the run of fives has start 1 and end 3, so both get 0.5 * (2 + 3) =
        // 2.5.
        double rank = 0.5 * (static_cast<double>(start + 1) + static_cast<double>(end));
        for (size_t k = start; k < end; ++k) ranks[order[k].second] = rank;
        start = end;
    }
}

// `values` is borrowed, from the caller's column or the rank buffer, so both must outlive the
// product pass. `scale` and `largest` are set only for a Regular column.
struct Column {
    const double *values = nullptr;
    double mean = 0.0, scale = 0.0, largest = 0.0;
};

// The state of one column, its values (ranks for Spearman) and their centring.
CorrelatedColumn prepare(const double *values, size_t rows, bool spearman, double *rank_buffer, Column &column) {
    bool missing = false, infinite = false, constant = true;
    const double first = values[0];
    for (size_t i = 0; i < rows; ++i) {
        double value = values[i];
        if (value != first) constant = false;
        if (std::isnan(value))
            missing = true;
        else if (std::isinf(value))
            infinite = true;
    }
    // The order of the tests decides mixed cases: for Pearson, a column with both an infinity and
    // a NaN is Aside, not Missing. An all-NaN column is not constant here, since NaN differs from
    // itself.
    if (constant) return CorrelatedColumn::Aside;
    if (!spearman && infinite) return CorrelatedColumn::Aside;
    if (missing) return CorrelatedColumn::Missing;
    if (spearman) {
        average_ranks(values, rows, rank_buffer);
        values = rank_buffer;
    }
    column.values = values;
    column.mean = mean_of(values, rows);
    // If the mean overflowed to infinity, this becomes infinite; if it is NaN, std::max keeps 0.
    // The check below turns both away.
    double largest = 0.0;
    for (size_t i = 0; i < rows; ++i) largest = std::max(largest, std::fabs(values[i] - column.mean));
    // a spread below the normal range would scale to infinity
    if (!(largest >= DBL_MIN) || std::isinf(largest)) return CorrelatedColumn::Aside;
    column.largest = largest;
    column.scale = 1.0 / largest;
    return CorrelatedColumn::Regular;
}

}  // namespace

void pairwise_correlation(const double *const *columns, size_t count, size_t rows, bool spearman, double *out,
                          CorrelatedColumn *states) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(out, out + count * (count - 1) / 2, nan);
    if (count == 0) return;
    std::vector<Column> prepared(count);
    std::vector<double> ranks(spearman ? count * rows : 0);
    parallel_for(count, [&](size_t c) {
        states[c] = prepare(columns[c], rows, spearman, spearman ? ranks.data() + c * rows : nullptr, prepared[c]);
    });

    std::vector<size_t> regular;
    for (size_t c = 0; c < count; ++c)
        if (states[c] == CorrelatedColumn::Regular) regular.push_back(c);
    const size_t kept = regular.size();
    // Also keeps `products` above zero for the division below.
    if (kept == 0) return;
    // products (a, b), a <= b, over the regular columns, row by row of the triangle
    const size_t products = kept * (kept + 1) / 2;
    // With three kept columns, (1, 2) maps to 3 - 1 + 2 = 4, after (0, 0), (0, 1), (0, 2) and (1,
    // 1).
    auto product_of = [kept](size_t a, size_t b) { return a * kept - a * (a + 1) / 2 + b; };
    size_t ranges = std::min(kMostRanges, (rows + kRangeRows - 1) / kRangeRows);
    // The split depends on the rows and kept columns, never on the thread limit, as regrouping
    // would change the rounding. 10000 rows give 3 ranges of 3333, 3333 and 3334. When `products`
    // exceeds kMostPartials the quotient is 0, and one range is used.
    ranges = std::max<size_t>(1, std::min(ranges, kMostPartials / products));
    std::vector<double> partial(ranges * products, 0.0);
    parallel_for(ranges, [&](size_t range) {
        const size_t begin = rows * range / ranges, end = rows * (range + 1) / ranges;
        std::vector<double> scaled(kept * kBlock);
        double *sums = partial.data() + range * products;
        for (size_t start = begin; start < end; start += kBlock) {
            const size_t size = std::min(kBlock, end - start);
            for (size_t a = 0; a < kept; ++a) {
                const Column &column = prepared[regular[a]];
                const double *values = column.values + start;
                double *target = scaled.data() + a * kBlock;
                for (size_t t = 0; t < size; ++t) target[t] = (values[t] - column.mean) * column.scale;
            }
            // Counts through the pairs in the order product_of assumes; the two must change
            // together.
            size_t product = 0;
            for (size_t a = 0; a < kept; ++a)
                for (size_t b = a; b < kept; ++b)
                    sums[product++] += block_dot(scaled.data() + a * kBlock, scaled.data() + b * kBlock, size);
        }
    });
    std::vector<double> total(products, 0.0);
    for (size_t range = 0; range < ranges; ++range)
        for (size_t p = 0; p < products; ++p) total[p] += partial[range * products + p];

    std::vector<double> norm(kept);
    const double near_constant = std::pow(std::numeric_limits<double>::epsilon(), 0.75);
    for (size_t a = 0; a < kept; ++a) {
        // The scaled column holds a value of magnitude about 1, so the norm cannot be zero.
        norm[a] = std::sqrt(total[product_of(a, a)]);
        const Column &column = prepared[regular[a]];
        // Multiplying by `largest` undoes the scaling. The factor is 2^-39, about 1.8e-12, so a
        // mean of 1e6 needs a norm of at least about 1.8e-6. This loop must finish before pairs
        // are written, because they read the state of later columns too.
        if (!spearman && column.largest * norm[a] < near_constant * std::fabs(column.mean))
            states[regular[a]] = CorrelatedColumn::Aside;
    }
    for (size_t a = 0; a < kept; ++a) {
        const size_t i = regular[a];
        if (states[i] != CorrelatedColumn::Regular) continue;
        for (size_t b = a + 1; b < kept; ++b) {
            const size_t j = regular[b];
            if (states[j] != CorrelatedColumn::Regular) continue;
            const double r = total[product_of(a, b)] / (norm[a] * norm[b]);
            // Indexed by original columns: with count 4, pair (1, 3) lands at 4 - 1 + 1 = 4. The
            // clip removes rounding that would carry r just past 1.
            out[i * count - i * (i + 1) / 2 + (j - i - 1)] = std::max(-1.0, std::min(1.0, r));
        }
    }
}

}  // namespace kernels
}  // namespace zq
