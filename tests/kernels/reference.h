// Direct computations the kernel checks compare with, and views of test data.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// The exact two-sample Kolmogorov-Smirnov p-value of sizes m and n at h
// steps of 1 / lcm(m, n), over the whole lattice: cell (i, j) holds the share
// of paths to it that have left the band (1 outside it, 0 at the start), each
// inside cell the weighted mean (below i + left j) / (i + j) of the cells
// below and left of it; 1 where a row has no cell inside.
inline double lattice_p_value(int64_t m, int64_t n, int64_t h) {
    if (m < n) std::swap(m, n);
    int64_t g = m, r = n;
    while (r) std::swap(g %= r, r);
    const int64_t mg = m / g, ng = n / g;
    auto low = [&](int64_t i) {
        return std::min(std::max((int64_t)std::floor((double)(ng * i - h) / (double)mg) + 1, (int64_t)0), n);
    };
    auto high = [&](int64_t i) {
        return i == 0 ? std::min((int64_t)std::ceil((double)h / (double)mg), n + 1)
                      : std::min((int64_t)std::ceil((double)(ng * i + h) / (double)mg), n + 1);
    };
    std::vector<std::vector<double>> cell((size_t)m + 1, std::vector<double>((size_t)n + 2, 1.0));
    for (int64_t j = 0; j < high(0); ++j) cell[0][(size_t)j] = 0.0;
    for (int64_t i = 1; i <= m; ++i) {
        const int64_t from = low(i), to = high(i);
        if (to <= from) return 1.0;
        for (int64_t j = from; j < to; ++j) {
            const double left = j == 0 ? 0.0 : cell[(size_t)i][(size_t)j - 1];
            cell[(size_t)i][(size_t)j] = (cell[(size_t)i - 1][(size_t)j] * (double)i + left * (double)j) / (double)(i + j);
        }
    }
    return cell[(size_t)m][(size_t)high(m) - 1];
}

}  // namespace kernel_tests
