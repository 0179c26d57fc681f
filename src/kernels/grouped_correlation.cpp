/*
 * Computes three association measures between columns, separately within each group of rows:
 * Pearson's correlation, Cramér's V and a rank-biserial correlation. The three public functions
 * share one shape: parallel_for hands out group indices, and a helper reads the columns through
 * the group's row positions and yields one number per column or pair. Inputs are only read,
 * working buffers belong to a single group, and group g writes only its own run of `out`, so the
 * groups need no locking. A result that is undefined for a group becomes NaN instead of stopping
 * the pass.
 */
#include "kernels/grouped_correlation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/parallel.h"

namespace zq {
namespace kernels {

namespace {

// Divides by `size`, so it needs at least one value; correlate_group calls it only with two or
// more.
double mean_of(const double *values, size_t size) {
    double total = 0.0;
    for (size_t i = 0; i < size; ++i) total += values[i];
    return total / static_cast<double>(size);
}

// One group: the variable's values at the group's rows are gathered and
// centred once, then every column is gathered, centred and paired with them.
void correlate_group(const double *values, size_t row_count, size_t columns, const double *second,
                     const RowGroup &group, double *out) {
    const double not_a_number = std::numeric_limits<double>::quiet_NaN();
    // Must come before `degrees` is formed: one row would give a divisor of 0, and zero rows would
    // wrap the unsigned `size - 1`.
    if (group.size < 2) {
        std::fill(out, out + columns, not_a_number);
        return;
    }
    std::vector<double> centred_second(group.size), column(group.size);
    for (size_t i = 0; i < group.size; ++i) centred_second[i] = second[group.rows[i]];
    double second_mean = mean_of(centred_second.data(), group.size);
    double second_squares = 0.0;
    for (double &value : centred_second) {
        value -= second_mean;
        second_squares += value * value;
    }
    double degrees = static_cast<double>(group.size - 1);
    // Zero when the centred values are all exactly zero; the division below is then 0 / 0, which
    // gives the NaN promised for a variable without variance.
    double second_deviation = std::sqrt(second_squares / degrees);
    for (size_t c = 0; c < columns; ++c) {
        const double *source = values + c * row_count;
        for (size_t i = 0; i < group.size; ++i) column[i] = source[group.rows[i]];
        double column_mean = mean_of(column.data(), group.size);
        double products = 0.0, squares = 0.0;
        for (size_t i = 0; i < group.size; ++i) {
            double centred = column[i] - column_mean;
            products += centred * centred_second[i];
            squares += centred * centred;
        }
        // With column 1, 2, 3 and second 2, 4, 6: products 4, squares 2, degrees 2 and
        // second_deviation 2, so 4 / 2 / 1 / 2 = 1.
        double correlation = products / degrees / std::sqrt(squares / degrees) / second_deviation;
        // Rounding can carry a perfect correlation just past 1 or -1, hence the clamp; NaN is
        // passed on as it is.
        out[c] = std::isnan(correlation) ? correlation : std::clamp(correlation, -1.0, 1.0);
    }
}

}  // namespace

void grouped_pearson(const double *values, size_t row_count, size_t columns, const double *second,
                     const RowGroup *groups, size_t group_count, double *out) {
    parallel_for(group_count, [&](size_t g) {
        correlate_group(values, row_count, columns, second, groups[g], out + g * columns);
    });
}

}  // namespace kernels
}  // namespace zq

namespace zq {
namespace kernels {

namespace {

// The table is row-major. For counts {2, 0, 0, 2} in two rows and two columns, each expected count
// is 2 * 2 / 4 = 1, chi_square is 4, and the result is sqrt(4 / 4 / 1) = 1.
double cramers_v_of_table(const std::vector<double> &table, size_t rows, size_t columns) {
    const double not_a_number = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> row_sums(rows, 0.0), column_sums(columns, 0.0);
    double total = 0.0;
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < columns; ++c) {
            double count = table[r * columns + c];
            row_sums[r] += count;
            column_sums[c] += count;
            total += count;
        }
    size_t present_rows = 0, present_columns = 0;
    for (double sum : row_sums) present_rows += sum > 0.0;
    for (double sum : column_sums) present_columns += sum > 0.0;
    // Also catches a table with no counts, so neither `total` nor `smaller` can be 0 as a divisor
    // below.
    if (present_rows < 2 || present_columns < 2) return not_a_number;
    double chi_square = 0.0;
    for (size_t r = 0; r < rows; ++r) {
        // An absent category has an expected count of 0, and its 0 / 0 would turn the whole sum
        // into NaN.
        if (row_sums[r] == 0.0) continue;
        for (size_t c = 0; c < columns; ++c) {
            if (column_sums[c] == 0.0) continue;
            double expected = row_sums[r] * column_sums[c] / total;
            double difference = table[r * columns + c] - expected;
            chi_square += difference * difference / expected;
        }
    }
    // Uses the categories present in this group, not the declared levels, so unused codes don't
    // lower the result.
    double smaller = static_cast<double>(std::min(present_rows, present_columns) - 1);
    return std::sqrt(chi_square / total / smaller);
}

}  // namespace

void grouped_cramers_v(const int64_t *codes, size_t row_count, size_t columns, const int64_t *levels,
                       const int64_t *second, int64_t second_levels, const RowGroup *groups, size_t group_count,
                       double *out) {
    parallel_for(group_count, [&](size_t g) {
        const RowGroup &group = groups[g];
        double *group_out = out + g * columns;
        std::vector<double> table;
        for (size_t c = 0; c < columns; ++c) {
            // Checked before the casts to size_t, where a negative level count would become a huge
            // table size.
            if (group.size < 2 || levels[c] <= 0 || second_levels <= 0) {
                group_out[c] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            size_t table_rows = static_cast<size_t>(levels[c]), table_columns = static_cast<size_t>(second_levels);
            // Resets every cell to zero for this column, whose table may differ in size from the
            // last one.
            table.assign(table_rows * table_columns, 0.0);
            const int64_t *column = codes + c * row_count;
            for (size_t i = 0; i < group.size; ++i) {
                int64_t row = column[group.rows[i]], other = second[group.rows[i]];
                // A row counts only if both codes are valid, so the table's total can be below
                // group.size; the upper bounds also keep the index inside the table.
                if (row < 0 || other < 0 || row >= levels[c] || other >= second_levels) continue;
                table[static_cast<size_t>(row) * table_columns + static_cast<size_t>(other)] += 1.0;
            }
            group_out[c] = cramers_v_of_table(table, table_rows, table_columns);
        }
    });
}

}  // namespace kernels
}  // namespace zq

#include "kernels/rank_biserial.h"

namespace zq {
namespace kernels {

namespace {

// Sorts the group's values by category in two passes, counting first and placing second. Unlike
// the Cramér's V count, one code outside [0, levels) makes the whole result NaN instead of
// dropping the row.
double group_rank_biserial(const int64_t *codes, const double *values, int64_t levels, const RowGroup &group) {
    const double not_a_number = std::numeric_limits<double>::quiet_NaN();
    if (group.size < 2 || levels <= 0) return not_a_number;
    // categories numbered in the order of their first row in the group
    std::vector<int64_t> local(static_cast<size_t>(levels), -1);
    std::vector<size_t> counts;
    for (size_t i = 0; i < group.size; ++i) {
        int64_t code = codes[group.rows[i]];
        if (code < 0 || code >= levels) return not_a_number;
        // A reference, so the assignment below records the category's number in `local`. Codes 5,
        // 2, 5 give local[5] = 0, local[2] = 1 and counts {2, 1}.
        int64_t &slot = local[static_cast<size_t>(code)];
        if (slot < 0) {
            slot = static_cast<int64_t>(counts.size());
            counts.push_back(0);
        }
        ++counts[static_cast<size_t>(slot)];
    }
    if (counts.size() < 2) return not_a_number;
    std::vector<size_t> offsets(counts.size() + 1, 0);
    // Category k occupies [offsets[k], offsets[k + 1]) of `grouped`; counts {2, 1} give offsets
    // {0, 2, 3}.
    for (size_t k = 0; k < counts.size(); ++k) offsets[k + 1] = offsets[k] + counts[k];
    // Write positions are a separate copy because they advance while placing, and `offsets` must
    // still hold the starts for the final call.
    std::vector<size_t> filled(offsets.begin(), offsets.end() - 1);
    std::vector<double> grouped(group.size);
    for (size_t i = 0; i < group.size; ++i) {
        // No check is needed here: the first pass returned on any invalid code and numbered every
        // code it met.
        size_t slot = static_cast<size_t>(local[static_cast<size_t>(codes[group.rows[i]])]);
        grouped[filled[slot]++] = values[group.rows[i]];
    }
    std::vector<double> category_counts(counts.begin(), counts.end());
    return max_rank_biserial(grouped.data(), offsets.data(), category_counts.data(), counts.size());
}

}  // namespace

// Pair p takes column p of both `codes` and `values`, with levels[p] as the bound for its codes.
void grouped_rank_biserial(const int64_t *codes, const double *values, size_t row_count, size_t pairs,
                           const int64_t *levels, const RowGroup *groups, size_t group_count, double *out) {
    parallel_for(group_count, [&](size_t g) {
        for (size_t p = 0; p < pairs; ++p)
            out[g * pairs + p] =
                group_rank_biserial(codes + p * row_count, values + p * row_count, levels[p], groups[g]);
    });
}

}  // namespace kernels
}  // namespace zq
