// numpy's pairwise summation (eight accumulators up to 128 values, halves
// above), so that a sum agrees with numpy.sum over the same values to the
// last bit. Pure C++.
#pragma once

#include <cstdint>

namespace zq {
namespace kernels {

inline double pairwise_sum(const double *values, int64_t count) {
    if (count < 8) {
        double sum = 0.0;
        for (int64_t i = 0; i < count; ++i) sum += values[i];
        return sum;
    }
    if (count <= 128) {
        double lanes[8];
        for (int lane = 0; lane < 8; ++lane) lanes[lane] = values[lane];
        int64_t i = 8;
        for (; i < count - (count % 8); i += 8)
            for (int lane = 0; lane < 8; ++lane) lanes[lane] += values[i + lane];
        double sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        for (; i < count; ++i) sum += values[i];
        return sum;
    }
    int64_t half = count / 2;
    half -= half % 8;
    return pairwise_sum(values, half) + pairwise_sum(values + half, count - half);
}

}  // namespace kernels
}  // namespace zq
