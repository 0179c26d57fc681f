// Sixteen-lane MD5 (RFC 1321's compression function, one message per lane).
#include "kernels/md5_lanes.h"

#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// The code guarded by this macro relies on GCC and Clang features, the per-function target
// attribute and the processor check built-ins, so other compilers and processor families get the
// stubs at the end. md5_pad stands outside the guard and works in either build.
#define ZQ_MD5_LANES 1
#include <immintrin.h>
#endif

namespace zq {
namespace kernels {

// The padding is one 0x80 byte, zeros up to 8 bytes short of a block end, then the length in bits.
// When fewer than 9 bytes are left in the last block, it runs on into another one. A length of 3
// gives pad = 53 and returns 61 (64 in all), while 56 gives pad = 64 and returns 72 (128 in all).
// The caller must have room for up to 72 bytes at `tail`.
size_t md5_pad(unsigned char *tail, uint64_t length) {
    size_t used = (size_t)(length % 64);
    size_t pad = used < 56 ? 56 - used : 120 - used;
    tail[0] = 0x80;
    // pad is at least 1 (at a remainder of 55), so the count here can be 0 but never wraps below
    // it.
    std::memset(tail + 1, 0, pad - 1);
    // The product wraps modulo 2^64, which is how MD5 defines its length field; the loop below
    // writes it lowest byte first whatever the machine's byte order.
    uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i) tail[pad + i] = (unsigned char)(bits >> (8 * i));
    return pad + 8;
}

#ifdef ZQ_MD5_LANES

bool md5_lanes_available() {
    // The processor is asked once, on the first call; C++ makes the initialisation of a local
    // static safe when several threads arrive together.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return available;
}

namespace {

// Sixteen messages: two groups of eight lanes, carried through every step
// side by side. The steps of one group depend each on the one before, so one
// group alone leaves most of the processor's vector units idle; the other
// group's independent steps fill them.
struct Lanes {
    __m256i g[2];
};

// The target attribute lets these functions use AVX2 although the rest of the program may be built
// without it. Each function that handles Lanes carries it, so that the helpers can be inlined into
// one another.
#define ZQ_LANES_BINARY(name, intrinsic)                                               \
    __attribute__((target("avx2"))) inline Lanes name(const Lanes &x, const Lanes &y) { \
        return {{intrinsic(x.g[0], y.g[0]), intrinsic(x.g[1], y.g[1])}};               \
    }
// Addition wraps modulo 2^32 in each lane with no carry into its neighbour, as MD5's arithmetic
// requires.
ZQ_LANES_BINARY(add, _mm256_add_epi32)
ZQ_LANES_BINARY(bit_xor, _mm256_xor_si256)
ZQ_LANES_BINARY(bit_and, _mm256_and_si256)
ZQ_LANES_BINARY(bit_or, _mm256_or_si256)
#undef ZQ_LANES_BINARY

template <int s>
__attribute__((target("avx2"))) inline Lanes rotl(const Lanes &v) {
    // AVX2 has no 32-bit rotate, so two shifts are joined. The count is a template argument
    // because these shifts take an immediate; it must lie in 1 to 31.
    return {{_mm256_or_si256(_mm256_slli_epi32(v.g[0], s), _mm256_srli_epi32(v.g[0], 32 - s)),
             _mm256_or_si256(_mm256_slli_epi32(v.g[1], s), _mm256_srli_epi32(v.g[1], 32 - s))}};
}

__attribute__((target("avx2"))) inline Lanes splat(uint32_t k) {
    const __m256i v = _mm256_set1_epi32((int)k);
    return {{v, v}};
}

// one step: w = x + rotl(w + f(x, y, z) + m + k, s)
#define ZQ_F(x, y, z) bit_xor((z), bit_and((x), bit_xor((y), (z))))
// Equal to (x & z) | (y & ~z), a choice between x and y by the bits of z, written with three
// operations instead of four. ZQ_F uses the same form with x choosing between y and z.
#define ZQ_G(x, y, z) bit_xor((y), bit_and((z), bit_xor((x), (y))))
#define ZQ_H(x, y, z) bit_xor(bit_xor((x), (y)), (z))
// The xor with `ones` is a bitwise not, so this macro works only where a local named `ones` with
// all bits set is in scope.
#define ZQ_I(x, y, z) bit_xor((y), bit_or((x), bit_xor((z), ones)))
// Expands to two statements that read the message words from a local named M, so it is used only
// as a plain sequence inside compress.
#define ZQ_STEP(f, w, x, y, z, i, k, s)                       \
    w = add(w, add(f(x, y, z), add(M[i], splat((uint32_t)(k))))); \
    w = add(rotl<s>(w), x);

// Updates st in place: 64 steps run on copies of the four state words, whose results are then
// added to the words st held on entry.
__attribute__((target("avx2"))) void compress(Lanes st[4], const Lanes M[16]) {
    const Lanes ones = splat(0xffffffffu);
    Lanes A = st[0], B = st[1], C = st[2], D = st[3];
    // Instead of moving values between the words, each step names them one place further round,
    // and after four steps the names are back in line. Message words are taken in the order i, 5i
    // + 1, 3i + 5 and 7i modulo 16 in the four rounds, so the second round begins 1, 6, 11, 0.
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
    st[0] = add(st[0], A);
    st[1] = add(st[1], B);
    st[2] = add(st[2], C);
    st[3] = add(st[3], D);
}

#undef ZQ_STEP
#undef ZQ_F
#undef ZQ_G
#undef ZQ_H
#undef ZQ_I

// The eight words at the same place of eight rows, one row per lane: an 8 x 8
// transpose of 32-bit words, by interleaving pairs of rows, then pairs of
// pairs, then the 128-bit halves.
__attribute__((target("avx2"))) void transpose8(const __m256i row[8], __m256i column[8]) {
    __m256i pair[8], quad[8];
    for (int i = 0; i < 4; ++i) {
        // The unpack instructions work within each 128-bit half: with rows a and b, pair[0] holds
        // a0 b0 a1 b1 in its low half and a4 b4 a5 b5 in its high half.
        pair[2 * i] = _mm256_unpacklo_epi32(row[2 * i], row[2 * i + 1]);
        pair[2 * i + 1] = _mm256_unpackhi_epi32(row[2 * i], row[2 * i + 1]);
    }
    for (int half = 0; half < 2; ++half) {
        const __m256i *p = pair + 4 * half;
        __m256i *q = quad + 4 * half;
        // Now four rows are joined: q[0] holds a0 b0 c0 d0 and a4 b4 c4 d4, and the second pass
        // does the same for rows e to h.
        q[0] = _mm256_unpacklo_epi64(p[0], p[2]);
        q[1] = _mm256_unpackhi_epi64(p[0], p[2]);
        q[2] = _mm256_unpacklo_epi64(p[1], p[3]);
        q[3] = _mm256_unpackhi_epi64(p[1], p[3]);
    }
    for (int i = 0; i < 4; ++i) {
        // 0x20 joins the two low halves and 0x31 the two high ones, so quad[0] and quad[4] give
        // column 0 (a0 to h0) and column 4.
        column[i] = _mm256_permute2x128_si256(quad[i], quad[i + 4], 0x20);
        column[i + 4] = _mm256_permute2x128_si256(quad[i], quad[i + 4], 0x31);
    }
}

}  // namespace

__attribute__((target("avx2"))) void md5_lanes(const unsigned char *const blocks[kMd5Lanes],
                                                const size_t counts[kMd5Lanes], uint32_t state[kMd5Lanes][4]) {
    // a lane already done reads a block of zeros and keeps its state below
    alignas(32) static const unsigned char kZeros[64] = {};
    Lanes st[4] = {splat(0x67452301), splat(0xefcdab89), splat(0x98badcfe), splat(0x10325476)};
    size_t most = 0;
    // The longest message sets the number of passes, so lanes with short messages save no time;
    // messages of similar length make the best use of a call.
    for (size_t lane = 0; lane < kMd5Lanes; ++lane) most = counts[lane] > most ? counts[lane] : most;
    for (size_t block = 0; block < most; ++block) {
        // the words of every lane's block side by side (the words are
        // little-endian, as the lanes read them)
        Lanes M[16];
        alignas(32) int32_t live_lanes[kMd5Lanes];
        for (int group = 0; group < 2; ++group) {
            __m256i first[8], second[8], columns[16];
            for (int lane = 0; lane < 8; ++lane) {
                const size_t message = (size_t)(8 * group + lane);
                // -1 sets all the bits of the lane's word, which makes it usable as the blend mask
                // after compress.
                live_lanes[message] = block < counts[message] ? -1 : 0;
                // A finished lane must not read on past its message; with a count of 0 its block
                // pointer is never used.
                const unsigned char *p = live_lanes[message] ? blocks[message] + block * 64 : kZeros;
                first[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
                second[lane] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
            }
            transpose8(first, columns);
            transpose8(second, columns + 8);
            for (int i = 0; i < 16; ++i) M[i].g[group] = columns[i];
        }
        // compress overwrites the state of all lanes, finished ones included, so the old values
        // are kept for the blend.
        const Lanes before[4] = {st[0], st[1], st[2], st[3]};
        compress(st, M);
        // the lanes whose message has more than `block` blocks take the new state
        for (int group = 0; group < 2; ++group) {
            const __m256i live = _mm256_load_si256(reinterpret_cast<const __m256i *>(live_lanes + 8 * group));
            // With counts of 1 and 3, the first lane takes the new state at block 0 and its old
            // one at blocks 1 and 2, while the second takes the new one each time. A lane with
            // count 0 ends with MD5's starting words.
            for (int i = 0; i < 4; ++i) st[i].g[group] = _mm256_blendv_epi8(before[i].g[group], st[i].g[group], live);
        }
    }
    // The registers hold one state word for eight lanes each, while the caller wants four words
    // per lane, so the words go through this aligned array and are turned round below.
    alignas(32) uint32_t out[4][kMd5Lanes];
    for (int i = 0; i < 4; ++i)
        for (int group = 0; group < 2; ++group)
            _mm256_store_si256(reinterpret_cast<__m256i *>(out[i] + 8 * group), st[i].g[group]);
    for (size_t lane = 0; lane < kMd5Lanes; ++lane)
        for (int i = 0; i < 4; ++i) state[lane][i] = out[i][lane];
}

#else

bool md5_lanes_available() { return false; }

// Fills the state with zeros so that it is defined; these are not digests.
void md5_lanes(const unsigned char *const[kMd5Lanes], const size_t[kMd5Lanes], uint32_t state[kMd5Lanes][4]) {
    for (size_t lane = 0; lane < kMd5Lanes; ++lane)
        for (int i = 0; i < 4; ++i) state[lane][i] = 0;
}

#endif

}  // namespace kernels
}  // namespace zq
