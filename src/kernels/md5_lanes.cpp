// Eight-lane MD5 (RFC 1321's compression function, one message per lane).
#include "kernels/md5_lanes.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZQ_MD5_LANES 1
#include <immintrin.h>
#endif

namespace zq {
namespace kernels {

size_t md5_pad(unsigned char *tail, uint64_t length) {
    size_t used = (size_t)(length % 64);
    size_t pad = used < 56 ? 56 - used : 120 - used;
    tail[0] = 0x80;
    std::memset(tail + 1, 0, pad - 1);
    uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i) tail[pad + i] = (unsigned char)(bits >> (8 * i));
    return pad + 8;
}

#ifdef ZQ_MD5_LANES

bool md5_lanes_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

namespace {

// one step: w = x + rotl(w + f(x, y, z) + m + k, s)
#define ZQ_ROTL(v, s) _mm256_or_si256(_mm256_slli_epi32((v), (s)), _mm256_srli_epi32((v), 32 - (s)))
#define ZQ_F(x, y, z) _mm256_xor_si256((z), _mm256_and_si256((x), _mm256_xor_si256((y), (z))))
#define ZQ_G(x, y, z) _mm256_xor_si256((y), _mm256_and_si256((z), _mm256_xor_si256((x), (y))))
#define ZQ_H(x, y, z) _mm256_xor_si256(_mm256_xor_si256((x), (y)), (z))
#define ZQ_I(x, y, z) _mm256_xor_si256((y), _mm256_or_si256((x), _mm256_xor_si256((z), ones)))
#define ZQ_STEP(f, w, x, y, z, i, k, s)                                                                     \
    w = _mm256_add_epi32(w, _mm256_add_epi32(f(x, y, z), _mm256_add_epi32(M[i], _mm256_set1_epi32((int)(k))))); \
    w = _mm256_add_epi32(ZQ_ROTL(w, s), x);

__attribute__((target("avx2"))) void compress8(__m256i st[4], const __m256i M[16]) {
    const __m256i ones = _mm256_set1_epi32(-1);
    __m256i A = st[0], B = st[1], C = st[2], D = st[3];
    ZQ_STEP(ZQ_F, A, B, C, D, 0, 0xd76aa478, 7)
    ZQ_STEP(ZQ_F, D, A, B, C, 1, 0xe8c7b756, 12)
    ZQ_STEP(ZQ_F, C, D, A, B, 2, 0x242070db, 17)
    ZQ_STEP(ZQ_F, B, C, D, A, 3, 0xc1bdceee, 22)
    ZQ_STEP(ZQ_F, A, B, C, D, 4, 0xf57c0faf, 7)
    ZQ_STEP(ZQ_F, D, A, B, C, 5, 0x4787c62a, 12)
    ZQ_STEP(ZQ_F, C, D, A, B, 6, 0xa8304613, 17)
    ZQ_STEP(ZQ_F, B, C, D, A, 7, 0xfd469501, 22)
    ZQ_STEP(ZQ_F, A, B, C, D, 8, 0x698098d8, 7)
    ZQ_STEP(ZQ_F, D, A, B, C, 9, 0x8b44f7af, 12)
    ZQ_STEP(ZQ_F, C, D, A, B, 10, 0xffff5bb1, 17)
    ZQ_STEP(ZQ_F, B, C, D, A, 11, 0x895cd7be, 22)
    ZQ_STEP(ZQ_F, A, B, C, D, 12, 0x6b901122, 7)
    ZQ_STEP(ZQ_F, D, A, B, C, 13, 0xfd987193, 12)
    ZQ_STEP(ZQ_F, C, D, A, B, 14, 0xa679438e, 17)
    ZQ_STEP(ZQ_F, B, C, D, A, 15, 0x49b40821, 22)
    ZQ_STEP(ZQ_G, A, B, C, D, 1, 0xf61e2562, 5)
    ZQ_STEP(ZQ_G, D, A, B, C, 6, 0xc040b340, 9)
    ZQ_STEP(ZQ_G, C, D, A, B, 11, 0x265e5a51, 14)
    ZQ_STEP(ZQ_G, B, C, D, A, 0, 0xe9b6c7aa, 20)
    ZQ_STEP(ZQ_G, A, B, C, D, 5, 0xd62f105d, 5)
    ZQ_STEP(ZQ_G, D, A, B, C, 10, 0x02441453, 9)
    ZQ_STEP(ZQ_G, C, D, A, B, 15, 0xd8a1e681, 14)
    ZQ_STEP(ZQ_G, B, C, D, A, 4, 0xe7d3fbc8, 20)
    ZQ_STEP(ZQ_G, A, B, C, D, 9, 0x21e1cde6, 5)
    ZQ_STEP(ZQ_G, D, A, B, C, 14, 0xc33707d6, 9)
    ZQ_STEP(ZQ_G, C, D, A, B, 3, 0xf4d50d87, 14)
    ZQ_STEP(ZQ_G, B, C, D, A, 8, 0x455a14ed, 20)
    ZQ_STEP(ZQ_G, A, B, C, D, 13, 0xa9e3e905, 5)
    ZQ_STEP(ZQ_G, D, A, B, C, 2, 0xfcefa3f8, 9)
    ZQ_STEP(ZQ_G, C, D, A, B, 7, 0x676f02d9, 14)
    ZQ_STEP(ZQ_G, B, C, D, A, 12, 0x8d2a4c8a, 20)
    ZQ_STEP(ZQ_H, A, B, C, D, 5, 0xfffa3942, 4)
    ZQ_STEP(ZQ_H, D, A, B, C, 8, 0x8771f681, 11)
    ZQ_STEP(ZQ_H, C, D, A, B, 11, 0x6d9d6122, 16)
    ZQ_STEP(ZQ_H, B, C, D, A, 14, 0xfde5380c, 23)
    ZQ_STEP(ZQ_H, A, B, C, D, 1, 0xa4beea44, 4)
    ZQ_STEP(ZQ_H, D, A, B, C, 4, 0x4bdecfa9, 11)
    ZQ_STEP(ZQ_H, C, D, A, B, 7, 0xf6bb4b60, 16)
    ZQ_STEP(ZQ_H, B, C, D, A, 10, 0xbebfbc70, 23)
    ZQ_STEP(ZQ_H, A, B, C, D, 13, 0x289b7ec6, 4)
    ZQ_STEP(ZQ_H, D, A, B, C, 0, 0xeaa127fa, 11)
    ZQ_STEP(ZQ_H, C, D, A, B, 3, 0xd4ef3085, 16)
    ZQ_STEP(ZQ_H, B, C, D, A, 6, 0x04881d05, 23)
    ZQ_STEP(ZQ_H, A, B, C, D, 9, 0xd9d4d039, 4)
    ZQ_STEP(ZQ_H, D, A, B, C, 12, 0xe6db99e5, 11)
    ZQ_STEP(ZQ_H, C, D, A, B, 15, 0x1fa27cf8, 16)
    ZQ_STEP(ZQ_H, B, C, D, A, 2, 0xc4ac5665, 23)
    ZQ_STEP(ZQ_I, A, B, C, D, 0, 0xf4292244, 6)
    ZQ_STEP(ZQ_I, D, A, B, C, 7, 0x432aff97, 10)
    ZQ_STEP(ZQ_I, C, D, A, B, 14, 0xab9423a7, 15)
    ZQ_STEP(ZQ_I, B, C, D, A, 5, 0xfc93a039, 21)
    ZQ_STEP(ZQ_I, A, B, C, D, 12, 0x655b59c3, 6)
    ZQ_STEP(ZQ_I, D, A, B, C, 3, 0x8f0ccc92, 10)
    ZQ_STEP(ZQ_I, C, D, A, B, 10, 0xffeff47d, 15)
    ZQ_STEP(ZQ_I, B, C, D, A, 1, 0x85845dd1, 21)
    ZQ_STEP(ZQ_I, A, B, C, D, 8, 0x6fa87e4f, 6)
    ZQ_STEP(ZQ_I, D, A, B, C, 15, 0xfe2ce6e0, 10)
    ZQ_STEP(ZQ_I, C, D, A, B, 6, 0xa3014314, 15)
    ZQ_STEP(ZQ_I, B, C, D, A, 13, 0x4e0811a1, 21)
    ZQ_STEP(ZQ_I, A, B, C, D, 4, 0xf7537e82, 6)
    ZQ_STEP(ZQ_I, D, A, B, C, 11, 0xbd3af235, 10)
    ZQ_STEP(ZQ_I, C, D, A, B, 2, 0x2ad7d2bb, 15)
    ZQ_STEP(ZQ_I, B, C, D, A, 9, 0xeb86d391, 21)
    st[0] = _mm256_add_epi32(st[0], A);
    st[1] = _mm256_add_epi32(st[1], B);
    st[2] = _mm256_add_epi32(st[2], C);
    st[3] = _mm256_add_epi32(st[3], D);
}

#undef ZQ_STEP
#undef ZQ_ROTL
#undef ZQ_F
#undef ZQ_G
#undef ZQ_H
#undef ZQ_I

}  // namespace

__attribute__((target("avx2"))) void md5_lanes8(const unsigned char *const blocks[8], const size_t counts[8],
                                                 uint32_t state[8][4]) {
    __m256i st[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32((int)0xefcdab89),
                     _mm256_set1_epi32((int)0x98badcfe), _mm256_set1_epi32(0x10325476)};
    size_t most = 0;
    for (int lane = 0; lane < 8; ++lane) most = counts[lane] > most ? counts[lane] : most;
    alignas(32) uint32_t words[16][8];
    alignas(32) int32_t remaining[8];
    for (int lane = 0; lane < 8; ++lane) remaining[lane] = 0;
    for (size_t block = 0; block < most; ++block) {
        // the words of every lane's block side by side; a lane already done
        // reads zeros and keeps its state below
        for (int lane = 0; lane < 8; ++lane) {
            if (block < counts[lane]) {
                uint32_t w[16];
                std::memcpy(w, blocks[lane] + block * 64, 64);  // the words are little-endian
                for (int i = 0; i < 16; ++i) words[i][lane] = w[i];
                remaining[lane] = -1;
            } else {
                for (int i = 0; i < 16; ++i) words[i][lane] = 0;
                remaining[lane] = 0;
            }
        }
        __m256i M[16];
        for (int i = 0; i < 16; ++i) M[i] = _mm256_load_si256(reinterpret_cast<const __m256i *>(words[i]));
        __m256i before[4] = {st[0], st[1], st[2], st[3]};
        compress8(st, M);
        const __m256i live = _mm256_load_si256(reinterpret_cast<const __m256i *>(remaining));
        for (int i = 0; i < 4; ++i) st[i] = _mm256_blendv_epi8(before[i], st[i], live);
    }
    alignas(32) uint32_t out[4][8];
    for (int i = 0; i < 4; ++i) _mm256_store_si256(reinterpret_cast<__m256i *>(out[i]), st[i]);
    for (int lane = 0; lane < 8; ++lane)
        for (int i = 0; i < 4; ++i) state[lane][i] = out[i][lane];
}

#else

bool md5_lanes_available() { return false; }

void md5_lanes8(const unsigned char *const[8], const size_t[8], uint32_t state[8][4]) {
    for (int lane = 0; lane < 8; ++lane)
        for (int i = 0; i < 4; ++i) state[lane][i] = 0;
}

#endif

}  // namespace kernels
}  // namespace zq
