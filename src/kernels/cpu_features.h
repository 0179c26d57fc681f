// What the processor offers beyond the build's baseline, asked once.
// Kernels compile their wider loops with a target attribute and take them
// only where the processor has the instructions.
// Pure C++: no interpreter headers.
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZQ_X86_AVX2 1
#include <immintrin.h>
#endif

namespace zq {
namespace kernels {

// Whether AVX2 loops may run (false where the build has none).
inline bool avx2_available() {
#ifdef ZQ_X86_AVX2
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
#else
    return false;
#endif
}

}  // namespace kernels
}  // namespace zq
