// The 64-bit finaliser of the kernels' hash tables.
// Pure C++: no interpreter headers.
#pragma once

#include <cstdint>

namespace zq {
namespace kernels {

// Spreads every input bit over the word.
inline uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace kernels
}  // namespace zq
