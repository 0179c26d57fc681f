/*
 * Computes rank correlations of data columns and association measures of contingency tables. On
 * the correlation side, columns are turned into dense ranks and the ranks are fed to the Pearson
 * formula, which gives a Spearman matrix. On the table side, Cramer's V starts from the chi-square
 * statistic and corrects it for sample size and table shape. The functions share no state and
 * write only to the buffers passed in.
 */
#include "kernels/rank_statistics.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace zq {
namespace kernels {

// Sorts an index array rather than the values, so ranks can be written back to the original
// places. For {3, 1, 3, NaN} the order is 1, 0, 2, 3 or 1, 2, 0, 3, and the ranks are {2, 1, 2, 3}
// either way.
void dense_ranks(const double *values, size_t size, double *ranks) {
    std::vector<size_t> order(size);
    std::iota(order.begin(), order.end(), size_t(0));
    // Ascending with NaNs last, as NumPy's sort places them.
    std::sort(order.begin(), order.end(), [values](size_t left, size_t right) {
        double a = values[left], b = values[right];
        // Two NaNs are equivalent here and any number comes before a NaN. A plain a < b would
        // break the strict weak ordering std::sort requires once NaNs are present.
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    double current_rank = 1.0;
    ranks[order[0]] = current_rank;
    for (size_t position = 1; position < size; ++position) {
        // NaN is unequal to everything, itself included: each NaN moves the rank on.
        if (values[order[position]] != values[order[position - 1]]) current_rank += 1.0;
        ranks[order[position]] = current_rank;
    }
}

double pearson_correlation(const double *x, const double *y, size_t size) {
    double x_mean = 0.0, y_mean = 0.0;
    for (size_t index = 0; index < size; ++index) {
        x_mean += x[index];
        y_mean += y[index];
    }
    x_mean /= static_cast<double>(size);
    y_mean /= static_cast<double>(size);
    double numerator = 0.0, x_diff_sq = 0.0, y_diff_sq = 0.0;
    for (size_t index = 0; index < size; ++index) {
        double x_diff = x[index] - x_mean, y_diff = y[index] - y_mean;
        numerator += x_diff * y_diff;
        x_diff_sq += x_diff * x_diff;
        y_diff_sq += y_diff * y_diff;
    }
    double denominator = std::sqrt(x_diff_sq * y_diff_sq);
    // Only an exact zero is caught. A NaN in either input makes the denominator NaN, which
    // compares unequal to 0.0, so the result is NaN.
    if (denominator == 0.0) return 0.0;
    return numerator / denominator;
}

void spearman_matrix(const double *data, size_t rows, size_t columns, double *out) {
    std::vector<double> ranks(rows * columns);
    for (size_t column = 0; column < columns; ++column)
        dense_ranks(data + column * rows, rows, ranks.data() + column * rows);
    // The cell formula is symmetric in its arguments, so each pair is computed once.
    for (size_t first = 0; first < columns; ++first) {
        // Starting at `first` includes the diagonal, which goes through the same formula: a column
        // whose ranks are all equal gets 0.0 there, not 1.0.
        for (size_t second = first; second < columns; ++second) {
            double value = pearson_correlation(ranks.data() + first * rows, ranks.data() + second * rows, rows);
            out[first * columns + second] = value;
            out[second * columns + first] = value;
        }
    }
}

double chi_square_statistic(const double *table, size_t rows, size_t columns) {
    double total = 0.0;
    for (size_t cell = 0; cell < rows * columns; ++cell) total += table[cell];
    std::vector<double> row_sums(rows, 0.0), column_sums(columns, 0.0);
    for (size_t row = 0; row < rows; ++row)
        for (size_t column = 0; column < columns; ++column) {
            row_sums[row] += table[row * columns + column];
            column_sums[column] += table[row * columns + column];
        }
    double chi2 = 0.0;
    for (size_t row = 0; row < rows; ++row)
        for (size_t column = 0; column < columns; ++column) {
            // With a total of 0 this is 0 / 0, a NaN, which fails the test below and adds nothing.
            // For the table {10, 0, 0, 10} every expected count is 5 and the statistic is 4 * 25 /
            // 5 = 20.
            double expected = row_sums[row] * column_sums[column] / total;
            if (expected > 0) {
                double difference = table[row * columns + column] - expected;
                chi2 += difference * difference / expected;
            }
        }
    return chi2;
}

double cramers_v(const double *table, size_t rows, size_t columns) {
    double chi2 = chi_square_statistic(table, rows, columns);
    double total = 0.0;
    for (size_t cell = 0; cell < rows * columns; ++cell) total += table[cell];
    if (total <= 1) return 0.0;
    double phi2 = chi2 / total;
    double row_count = static_cast<double>(rows), column_count = static_cast<double>(columns);
    // The total is above 1 here, so total - 1 is a positive divisor. For the 2 x 2 table {10, 0,
    // 0, 10}, phi2 is 20 / 20 = 1 and becomes 1 - 1/19; both corrected sizes become 2 - 1/19, so
    // the result is 1.
    double phi2_corrected = phi2 - (column_count - 1) * (row_count - 1) / (total - 1);
    if (phi2_corrected < 0) phi2_corrected = 0.0;
    double rows_corrected = row_count - (row_count - 1) * (row_count - 1) / (total - 1);
    double columns_corrected = column_count - (column_count - 1) * (column_count - 1) / (total - 1);
    double denominator = std::min(rows_corrected - 1, columns_corrected - 1);
    if (denominator <= 0) return 0.0;
    return std::sqrt(phi2_corrected / denominator);
}

}  // namespace kernels
}  // namespace zq
