// Direct computations the kernel checks compare with, and views of test data.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/num_view.h"

namespace kernel_tests {

// A float64 view of `values`.
inline zq::kernels::NumView view_of(const std::vector<double> &values) {
    zq::kernels::NumView view;
    view.data = values.data();
    view.size = (int64_t)values.size();
    view.kind = zq::kernels::NumKind::F64;
    return view;
}

// The two-sample Kolmogorov-Smirnov statistic: the largest gap of the two
// empirical distribution functions over every value of both samples.
inline double ks_statistic(std::vector<double> first, std::vector<double> second) {
    if (first.empty() || second.empty()) return 0.0;
    std::vector<double> all(first);
    all.insert(all.end(), second.begin(), second.end());
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    double gap = 0;
    for (double value : all) {
        const double f = (double)(std::upper_bound(first.begin(), first.end(), value) - first.begin()) / first.size();
        const double s = (double)(std::upper_bound(second.begin(), second.end(), value) - second.begin()) / second.size();
        gap = std::max(gap, std::fabs(f - s));
    }
    return gap;
}

}  // namespace kernel_tests
