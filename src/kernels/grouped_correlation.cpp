#include "kernels/grouped_correlation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/parallel.h"

namespace zq {
namespace kernels {

namespace {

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
        double correlation = products / degrees / std::sqrt(squares / degrees) / second_deviation;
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
