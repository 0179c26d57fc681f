// The 64 bits of a double as a whole number, and back (memcpy, the form
// before C++20's bit_cast that compilers turn into one move).
#pragma once

#include <cstdint>
#include <cstring>

namespace zq {
namespace kernels {

inline uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline double double_of(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace kernels
}  // namespace zq
