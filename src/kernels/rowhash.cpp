// Row hashing: MD5 per row of the "|"-joined value texts, summed modulo 2**128.
#include "kernels/rowhash.h"
#include "kernels/md5_lanes.h"
#include "kernels/parallel.h"
#include "kernels/pow10_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace zq {
namespace kernels {

// ---------------------------------------------------------------- MD5

namespace {

struct Md5 {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
    uint64_t total = 0;
    unsigned char buf[64];
    size_t used = 0;

    static inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

    // One 64-byte block: the four rounds of RFC 1321, unrolled.
    void block(const unsigned char *p) {
        uint32_t M[16];
        for (int i = 0; i < 16; ++i)
            M[i] = (uint32_t)p[i * 4] | ((uint32_t)p[i * 4 + 1] << 8) | ((uint32_t)p[i * 4 + 2] << 16) |
                   ((uint32_t)p[i * 4 + 3] << 24);
        uint32_t A = a, B = b, C = c, D = d;
#define ZQ_MD5_STEP(f, w, x, y, z, k, s) \
    w += f(x, y, z) + (k);               \
    w = rotl(w, s) + x;
#define ZQ_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define ZQ_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define ZQ_H(x, y, z) ((x) ^ (y) ^ (z))
#define ZQ_I(x, y, z) ((y) ^ ((x) | ~(z)))
        ZQ_MD5_STEP(ZQ_F, A, B, C, D, M[0] + 0xd76aa478, 7)
        ZQ_MD5_STEP(ZQ_F, D, A, B, C, M[1] + 0xe8c7b756, 12)
        ZQ_MD5_STEP(ZQ_F, C, D, A, B, M[2] + 0x242070db, 17)
        ZQ_MD5_STEP(ZQ_F, B, C, D, A, M[3] + 0xc1bdceee, 22)
        ZQ_MD5_STEP(ZQ_F, A, B, C, D, M[4] + 0xf57c0faf, 7)
        ZQ_MD5_STEP(ZQ_F, D, A, B, C, M[5] + 0x4787c62a, 12)
        ZQ_MD5_STEP(ZQ_F, C, D, A, B, M[6] + 0xa8304613, 17)
        ZQ_MD5_STEP(ZQ_F, B, C, D, A, M[7] + 0xfd469501, 22)
        ZQ_MD5_STEP(ZQ_F, A, B, C, D, M[8] + 0x698098d8, 7)
        ZQ_MD5_STEP(ZQ_F, D, A, B, C, M[9] + 0x8b44f7af, 12)
        ZQ_MD5_STEP(ZQ_F, C, D, A, B, M[10] + 0xffff5bb1, 17)
        ZQ_MD5_STEP(ZQ_F, B, C, D, A, M[11] + 0x895cd7be, 22)
        ZQ_MD5_STEP(ZQ_F, A, B, C, D, M[12] + 0x6b901122, 7)
        ZQ_MD5_STEP(ZQ_F, D, A, B, C, M[13] + 0xfd987193, 12)
        ZQ_MD5_STEP(ZQ_F, C, D, A, B, M[14] + 0xa679438e, 17)
        ZQ_MD5_STEP(ZQ_F, B, C, D, A, M[15] + 0x49b40821, 22)
        ZQ_MD5_STEP(ZQ_G, A, B, C, D, M[1] + 0xf61e2562, 5)
        ZQ_MD5_STEP(ZQ_G, D, A, B, C, M[6] + 0xc040b340, 9)
        ZQ_MD5_STEP(ZQ_G, C, D, A, B, M[11] + 0x265e5a51, 14)
        ZQ_MD5_STEP(ZQ_G, B, C, D, A, M[0] + 0xe9b6c7aa, 20)
        ZQ_MD5_STEP(ZQ_G, A, B, C, D, M[5] + 0xd62f105d, 5)
        ZQ_MD5_STEP(ZQ_G, D, A, B, C, M[10] + 0x02441453, 9)
        ZQ_MD5_STEP(ZQ_G, C, D, A, B, M[15] + 0xd8a1e681, 14)
        ZQ_MD5_STEP(ZQ_G, B, C, D, A, M[4] + 0xe7d3fbc8, 20)
        ZQ_MD5_STEP(ZQ_G, A, B, C, D, M[9] + 0x21e1cde6, 5)
        ZQ_MD5_STEP(ZQ_G, D, A, B, C, M[14] + 0xc33707d6, 9)
        ZQ_MD5_STEP(ZQ_G, C, D, A, B, M[3] + 0xf4d50d87, 14)
        ZQ_MD5_STEP(ZQ_G, B, C, D, A, M[8] + 0x455a14ed, 20)
        ZQ_MD5_STEP(ZQ_G, A, B, C, D, M[13] + 0xa9e3e905, 5)
        ZQ_MD5_STEP(ZQ_G, D, A, B, C, M[2] + 0xfcefa3f8, 9)
        ZQ_MD5_STEP(ZQ_G, C, D, A, B, M[7] + 0x676f02d9, 14)
        ZQ_MD5_STEP(ZQ_G, B, C, D, A, M[12] + 0x8d2a4c8a, 20)
        ZQ_MD5_STEP(ZQ_H, A, B, C, D, M[5] + 0xfffa3942, 4)
        ZQ_MD5_STEP(ZQ_H, D, A, B, C, M[8] + 0x8771f681, 11)
        ZQ_MD5_STEP(ZQ_H, C, D, A, B, M[11] + 0x6d9d6122, 16)
        ZQ_MD5_STEP(ZQ_H, B, C, D, A, M[14] + 0xfde5380c, 23)
        ZQ_MD5_STEP(ZQ_H, A, B, C, D, M[1] + 0xa4beea44, 4)
        ZQ_MD5_STEP(ZQ_H, D, A, B, C, M[4] + 0x4bdecfa9, 11)
        ZQ_MD5_STEP(ZQ_H, C, D, A, B, M[7] + 0xf6bb4b60, 16)
        ZQ_MD5_STEP(ZQ_H, B, C, D, A, M[10] + 0xbebfbc70, 23)
        ZQ_MD5_STEP(ZQ_H, A, B, C, D, M[13] + 0x289b7ec6, 4)
        ZQ_MD5_STEP(ZQ_H, D, A, B, C, M[0] + 0xeaa127fa, 11)
        ZQ_MD5_STEP(ZQ_H, C, D, A, B, M[3] + 0xd4ef3085, 16)
        ZQ_MD5_STEP(ZQ_H, B, C, D, A, M[6] + 0x04881d05, 23)
        ZQ_MD5_STEP(ZQ_H, A, B, C, D, M[9] + 0xd9d4d039, 4)
        ZQ_MD5_STEP(ZQ_H, D, A, B, C, M[12] + 0xe6db99e5, 11)
        ZQ_MD5_STEP(ZQ_H, C, D, A, B, M[15] + 0x1fa27cf8, 16)
        ZQ_MD5_STEP(ZQ_H, B, C, D, A, M[2] + 0xc4ac5665, 23)
        ZQ_MD5_STEP(ZQ_I, A, B, C, D, M[0] + 0xf4292244, 6)
        ZQ_MD5_STEP(ZQ_I, D, A, B, C, M[7] + 0x432aff97, 10)
        ZQ_MD5_STEP(ZQ_I, C, D, A, B, M[14] + 0xab9423a7, 15)
        ZQ_MD5_STEP(ZQ_I, B, C, D, A, M[5] + 0xfc93a039, 21)
        ZQ_MD5_STEP(ZQ_I, A, B, C, D, M[12] + 0x655b59c3, 6)
        ZQ_MD5_STEP(ZQ_I, D, A, B, C, M[3] + 0x8f0ccc92, 10)
        ZQ_MD5_STEP(ZQ_I, C, D, A, B, M[10] + 0xffeff47d, 15)
        ZQ_MD5_STEP(ZQ_I, B, C, D, A, M[1] + 0x85845dd1, 21)
        ZQ_MD5_STEP(ZQ_I, A, B, C, D, M[8] + 0x6fa87e4f, 6)
        ZQ_MD5_STEP(ZQ_I, D, A, B, C, M[15] + 0xfe2ce6e0, 10)
        ZQ_MD5_STEP(ZQ_I, C, D, A, B, M[6] + 0xa3014314, 15)
        ZQ_MD5_STEP(ZQ_I, B, C, D, A, M[13] + 0x4e0811a1, 21)
        ZQ_MD5_STEP(ZQ_I, A, B, C, D, M[4] + 0xf7537e82, 6)
        ZQ_MD5_STEP(ZQ_I, D, A, B, C, M[11] + 0xbd3af235, 10)
        ZQ_MD5_STEP(ZQ_I, C, D, A, B, M[2] + 0x2ad7d2bb, 15)
        ZQ_MD5_STEP(ZQ_I, B, C, D, A, M[9] + 0xeb86d391, 21)
#undef ZQ_MD5_STEP
#undef ZQ_F
#undef ZQ_G
#undef ZQ_H
#undef ZQ_I
        a += A;
        b += B;
        c += C;
        d += D;
    }

    void update(const unsigned char *p, size_t n) {
        total += n;
        if (used) {
            size_t take = 64 - used < n ? 64 - used : n;
            std::memcpy(buf + used, p, take);
            used += take;
            p += take;
            n -= take;
            if (used == 64) {
                block(buf);
                used = 0;
            }
        }
        while (n >= 64) {
            block(p);
            p += 64;
            n -= 64;
        }
        if (n) {
            std::memcpy(buf, p, n);
            used = n;
        }
    }

    void finish(unsigned char out[16]) {
        uint64_t bits = total * 8;
        unsigned char pad[72] = {0x80};
        size_t padlen = (used < 56) ? 56 - used : 120 - used;
        uint64_t keep = total;
        update(pad, padlen);
        unsigned char len[8];
        for (int i = 0; i < 8; ++i) len[i] = (unsigned char)(bits >> (8 * i));
        update(len, 8);
        total = keep;
        uint32_t words[4] = {a, b, c, d};
        for (int w = 0; w < 4; ++w)
            for (int i = 0; i < 4; ++i) out[w * 4 + i] = (unsigned char)(words[w] >> (8 * i));
    }
};

inline void add_u128(U128 &acc, const U128 &x) {
    uint64_t lo = acc.lo + x.lo;
    acc.hi += x.hi + (lo < acc.lo ? 1 : 0);
    acc.lo = lo;
}

}  // namespace

void md5_digest(const void *data, size_t n, unsigned char out[16]) {
    Md5 m;
    m.update(static_cast<const unsigned char *>(data), n);
    m.finish(out);
}

U128 md5_u128(const void *data, size_t n) {
    unsigned char dg[16];
    md5_digest(data, n, dg);
    U128 r;
    for (int i = 0; i < 8; ++i) r.hi = (r.hi << 8) | dg[i];
    for (int i = 8; i < 16; ++i) r.lo = (r.lo << 8) | dg[i];
    return r;
}

// ---------------------------------------------------------------- value texts
//
// Each writer puts a value's text at `p` and returns the end; the caller
// provides the room (kMaxValueText bytes for any number or time stamp).

namespace {

// room for any number or time stamp: "-1.7976931348623157e+308" is 24 bytes, a
// time stamp 29; a float's digits are stored in blocks of sixteen that may
// reach 34 bytes (the bytes past the text are overwritten next)
constexpr size_t kMaxValueText = 48;

inline char *write_chars(char *p, const char *text, size_t n) {
    std::memcpy(p, text, n);
    return p + n;
}

// ---- shortest digits
//
// The shortest decimal digits that read back as the same double, the closest
// to it when several are as short (the digits the interpreter prints), by
// Giulietti's Schubfach method: the value and the two midpoints to its
// neighbours are scaled by a power of ten through one 128-bit multiplication
// each, and the shortest decimal inside that interval is picked from at most
// two candidates.

struct Decimal {
    uint64_t digits;  // without trailing zeros
    int exponent;     // value = digits * 10**exponent
};

inline int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }
inline int floor_log10_pow2(int e) { return (e * 1262611) >> 22; }
inline int floor_log10_three_quarters_pow2(int e) { return (e * 1262611 - 524031) >> 22; }

// (g * cp) / 2**128 rounded to odd: the high word, its lowest bit set when
// anything below it is (beyond g's own excess of at most one).
inline uint64_t round_to_odd(const uint64_t g[2], uint64_t cp) {
    const unsigned __int128 low = (unsigned __int128)g[1] * cp;
    const unsigned __int128 high = (unsigned __int128)g[0] * cp + (uint64_t)(low >> 64);
    const uint64_t y1 = (uint64_t)(high >> 64), y0 = (uint64_t)high;
    return y1 | (y0 > 1 ? 1u : 0u);
}

Decimal shortest_decimal(uint64_t bits) {
    const uint64_t fraction = bits & ((1ULL << 52) - 1);
    const int biased = (int)((bits >> 52) & 0x7ff);
    uint64_t c;
    int q;
    if (biased != 0) {
        c = fraction | (1ULL << 52);
        q = biased - 1075;
    } else {
        c = fraction;
        q = -1074;
    }
    const bool even = (c % 2) == 0;
    const bool lower_closer = fraction == 0 && biased > 1;
    const uint64_t cbl = 4 * c - 2 + (lower_closer ? 1 : 0), cb = 4 * c, cbr = 4 * c + 2;
    const int k = lower_closer ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
    const int h = q + floor_log2_pow10(-k) + 1;
    const uint64_t *g = kPow10Table[-k - kPow10Low];
    const uint64_t vbl = round_to_odd(g, cbl << h), vb = round_to_odd(g, cb << h), vbr = round_to_odd(g, cbr << h);
    const uint64_t lower = vbl + (even ? 0 : 1), upper = vbr - (even ? 0 : 1);
    // Both candidates are computed and one is picked by arithmetic: which one
    // wins varies from value to value, where a branch would be mispredicted.
    const uint64_t s = vb / 4;
    // one digit fewer: s / 10 or the next number up, when exactly one of them
    // lies inside the interval
    const uint64_t sp = s / 10;
    const bool up_inside = lower <= 40 * sp, wp_inside = 40 * sp + 40 <= upper;
    const bool shorter = (s >= 10) & (up_inside != wp_inside);
    // else s or s + 1: the one inside, or the closer when both are
    const bool u_inside = lower <= 4 * s, w_inside = 4 * s + 4 <= upper;
    const uint64_t mid = 4 * s + 2;
    const bool closer_up = (vb > mid) | ((vb == mid) & ((s & 1) != 0));
    const bool up = (u_inside != w_inside) ? w_inside : closer_up;
    const uint64_t mask = (uint64_t)0 - (uint64_t)shorter;
    uint64_t digits = ((sp + wp_inside) & mask) | ((s + up) & ~mask);
    int exponent = k + (int)shorter;
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    return {digits, exponent};
}

// The number of decimal digits of v > 0.
inline int decimal_length(uint64_t v) {
    static const uint64_t powers[20] = {1ULL,
                                        10ULL,
                                        100ULL,
                                        1000ULL,
                                        10000ULL,
                                        100000ULL,
                                        1000000ULL,
                                        10000000ULL,
                                        100000000ULL,
                                        1000000000ULL,
                                        10000000000ULL,
                                        100000000000ULL,
                                        1000000000000ULL,
                                        10000000000000ULL,
                                        100000000000000ULL,
                                        1000000000000000ULL,
                                        10000000000000000ULL,
                                        100000000000000000ULL,
                                        1000000000000000000ULL,
                                        10000000000000000000ULL};
    const int t = ((64 - __builtin_clzll(v)) * 1233) >> 12;  // log10 from log2, at most one short
    return t + (v >= powers[t] ? 1 : 0);
}

// The eight decimal digits of v < 10**8, leading zeros included, as the
// bytes of a little-endian word (the first digit in the lowest byte): the two
// halves of four digits, then the pairs, then the digits are split in the
// lanes of the one word, dividing by 100 and by 10 through multiplications by
// reciprocals that are exact for these ranges.
inline uint64_t eight_digits(uint32_t v) {
    const uint64_t halves = (uint64_t)(v / 10000) | ((uint64_t)(v % 10000) << 32);
    const uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
    const uint64_t pairs = hundreds | ((halves - hundreds * 100) << 16);
    const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
    const uint64_t digits = tens | ((pairs - tens * 10) << 8);
    return digits | 0x3030303030303030ULL;
}

// The nd digits of 0 < v < 10**nd, nd <= 17, padded with zeros on the right
// to seventeen: the first sixteen as the bytes of a 128-bit word (the first
// digit in the lowest byte) and the seventeenth.
struct SeventeenDigits {
    unsigned __int128 first_sixteen;
    char last;
};

inline SeventeenDigits seventeen_digits(uint64_t v, int nd) {
    static const uint64_t kPad[18] = {0,
                                      10000000000000000ULL,
                                      1000000000000000ULL,
                                      100000000000000ULL,
                                      10000000000000ULL,
                                      1000000000000ULL,
                                      100000000000ULL,
                                      10000000000ULL,
                                      1000000000ULL,
                                      100000000ULL,
                                      10000000ULL,
                                      1000000ULL,
                                      100000ULL,
                                      10000ULL,
                                      1000ULL,
                                      100ULL,
                                      10ULL,
                                      1ULL};
    const uint64_t padded = v * kPad[nd];
    const uint64_t high = padded / 1000000000, low = padded - high * 1000000000;  // 8 and 9 digits
    const uint64_t middle = low / 10;
    return {(unsigned __int128)eight_digits((uint32_t)high) |
                ((unsigned __int128)eight_digits((uint32_t)middle) << 64),
            (char)('0' + (low - middle * 10))};
}

inline void store_sixteen(char *p, unsigned __int128 text) { std::memcpy(p, &text, 16); }

char *write_float(char *w, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if ((~bits & 0x7ff0000000000000ULL) == 0) {  // the largest exponent: nan or an infinity
        if (std::isnan(v)) return write_chars(w, "nan", 3);
        return v < 0 ? write_chars(w, "-inf", 4) : write_chars(w, "inf", 3);
    }
    // the sign, without a branch: it differs from value to value
    *w = '-';
    w += bits >> 63;
    if ((bits << 1) == 0) return write_chars(w, "0.0", 3);
    const Decimal d = shortest_decimal(bits);
    const int nd = decimal_length(d.digits);
    // value = 0.DIGITS * 10**decpt; the interpreter switches to the exponent
    // form below 1e-4 and from 1e16. The digits are stored seventeen at a
    // time, padded with zeros: the bytes past the text are overwritten next.
    const int decpt = d.exponent + nd;
    const SeventeenDigits text = seventeen_digits(d.digits, nd);
    if (decpt <= -4 || decpt > 16) {
        // d.ddde-05: the digits after the first one place further right
        store_sixteen(w + 1, text.first_sixteen);
        w[17] = text.last;
        w[0] = (char)text.first_sixteen;
        if (nd > 1) {
            w[1] = '.';
            w += nd + 1;
        } else {
            w += 1;
        }
        *w++ = 'e';
        int x = decpt - 1;
        *w++ = x < 0 ? '-' : '+';
        if (x < 0) x = -x;
        if (x >= 100) {
            *w++ = (char)('0' + x / 100);
            x %= 100;
        }
        *w++ = (char)('0' + x / 10);
        *w++ = (char)('0' + x % 10);
        return w;
    }
    if (decpt <= 0) {
        // 0.000ddd
        std::memcpy(w, "0.000", 5);
        w += 2 - decpt;
        store_sixteen(w, text.first_sixteen);
        w[16] = text.last;
        return w + nd;
    }
    // ddd.ddd, or ddd000.0 when the point lies past the digits (the padding
    // zeros are the zeros before the point, and the digit after it): the
    // digits, then those from the point on again one place further right
    store_sixteen(w, text.first_sixteen);
    store_sixteen(w + decpt + 1, (text.first_sixteen >> (4 * decpt)) >> (4 * decpt));
    w[17] = text.last;
    w[decpt] = '.';
    return w + (nd > decpt ? nd : decpt + 1) + 1;
}

inline char *write_int(char *w, int64_t v) { return std::to_chars(w, w + 24, v).ptr; }
inline char *write_uint(char *w, uint64_t v) { return std::to_chars(w, w + 24, v).ptr; }

inline char *put2(char *w, unsigned v) {
    *w++ = (char)('0' + v / 10);
    *w++ = (char)('0' + v % 10);
    return w;
}

inline char *put_n(char *w, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        w[i] = (char)('0' + v % 10);
        v /= 10;
    }
    return w + width;
}

char *write_datetime_ns(char *w, int64_t ns) {
    if (ns == INT64_MIN) return write_chars(w, "NaT", 3);
    const int64_t per_day = 86400LL * 1000000000LL;
    int64_t days = ns / per_day, rem = ns % per_day;
    if (rem < 0) {
        rem += per_day;
        --days;
    }
    // civil date from days since 1970-01-01
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    uint64_t doe = (uint64_t)(z - era * 146097);
    uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = (int64_t)yoe + era * 400;
    uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    uint64_t mp = (5 * doy + 2) / 153;
    unsigned d = (unsigned)(doy - (153 * mp + 2) / 5 + 1);
    unsigned mo = (unsigned)(mp < 10 ? mp + 3 : mp - 9);
    if (mo <= 2) ++y;
    w = put_n(w, (uint64_t)y, 4);
    *w++ = '-';
    w = put2(w, mo);
    *w++ = '-';
    w = put2(w, d);
    *w++ = ' ';
    int64_t secs = rem / 1000000000LL, sub = rem % 1000000000LL;
    w = put2(w, (unsigned)(secs / 3600));
    *w++ = ':';
    w = put2(w, (unsigned)(secs / 60 % 60));
    *w++ = ':';
    w = put2(w, (unsigned)(secs % 60));
    if (sub != 0) {
        *w++ = '.';
        w = sub % 1000 == 0 ? put_n(w, (uint64_t)(sub / 1000), 6) : put_n(w, (uint64_t)sub, 9);
    }
    return w;
}

template <class Writer, class Value>
void append_with(std::string &out, Writer writer, Value v) {
    char b[kMaxValueText];
    out.append(b, (size_t)(writer(b, v) - b));
}

}  // namespace

void append_float_text(std::string &out, double v) { append_with(out, write_float, v); }
void append_int_text(std::string &out, int64_t v) { append_with(out, write_int, v); }
void append_uint_text(std::string &out, uint64_t v) { append_with(out, write_uint, v); }
void append_datetime_ns_text(std::string &out, int64_t ns) { append_with(out, write_datetime_ns, ns); }

// ---------------------------------------------------------------- rows
//
// A row's text is written straight into a buffer sized for it beforehand:
// every number and time stamp takes at most kMaxValueText bytes, a text cell
// its own length. The MD5 padding goes right after the text, so the digest
// reads the buffer in whole blocks; sixteen rows at a time go through the
// MD5 lanes where the processor has them.

namespace {

// What every row of a table shares: its columns, those of them whose values
// may be text (their length counts towards a row's room), and the room every
// row takes whatever its values.
struct RowLayout {
    const std::vector<RowHashColumn> &columns;
    std::vector<const RowHashColumn *> cell_columns;
    size_t fixed;

    explicit RowLayout(const std::vector<RowHashColumn> &all)
        // room for the separators, every value that is not a text cell, and the padding
        : columns(all), fixed(all.size() * (kMaxValueText + 1) + 72) {
        for (const RowHashColumn &c : all)
            if (c.kind == RowHashColumn::Cells) cell_columns.push_back(&c);
    }

    // The most bytes row `r` can take, its padding included.
    size_t bound(size_t r) const {
        size_t most = fixed;
        for (const RowHashColumn *c : cell_columns) {
            const RowHashCell &cell = static_cast<const RowHashCell *>(c->data)[(int64_t)r * c->stride];
            if (cell.kind == RowHashCell::Text) most += cell.n;
        }
        return most;
    }
};

inline char *write_value(char *w, const RowHashColumn &c, size_t r) {
    if (c.mask && c.mask[(int64_t)r * c.mask_stride]) return write_chars(w, "<NA>", 4);
    const int64_t at = (int64_t)r * c.stride;
    switch (c.kind) {
        case RowHashColumn::Float64: return write_float(w, static_cast<const double *>(c.data)[at]);
        case RowHashColumn::Int64: return write_int(w, static_cast<const int64_t *>(c.data)[at]);
        case RowHashColumn::UInt64: return write_uint(w, static_cast<const uint64_t *>(c.data)[at]);
        case RowHashColumn::Bool:
            return static_cast<const uint8_t *>(c.data)[at] ? write_chars(w, "True", 4) : write_chars(w, "False", 5);
        case RowHashColumn::DateTimeNs: return write_datetime_ns(w, static_cast<const int64_t *>(c.data)[at]);
        case RowHashColumn::Cells: {
            const RowHashCell &cell = static_cast<const RowHashCell *>(c.data)[at];
            switch (cell.kind) {
                case RowHashCell::Text: return cell.n ? write_chars(w, cell.p, cell.n) : w;
                case RowHashCell::Float: return write_float(w, cell.f);
                case RowHashCell::Int: return write_int(w, cell.i);
            }
        }
    }
    return w;
}

// Writes row `r`'s text and its MD5 padding into `buffer`; returns the
// number of 64-byte blocks.
size_t padded_row(std::string &buffer, const RowLayout &layout, size_t r) {
    const std::vector<RowHashColumn> &columns = layout.columns;
    size_t bound = layout.bound(r);
    if (buffer.size() < bound) buffer.resize(bound + bound / 4);
    char *const start = &buffer[0];
    char *w = start;
    for (size_t j = 0; j < columns.size(); ++j) {
        if (j) *w++ = '|';
        w = write_value(w, columns[j], r);
    }
    const size_t length = (size_t)(w - start);
    const size_t total = length + md5_pad(reinterpret_cast<unsigned char *>(w), length);
    return total / 64;
}

inline U128 u128_of_state(const uint32_t s[4]) {
    auto be = [](uint32_t x) { return (uint64_t)__builtin_bswap32(x); };
    U128 r;
    r.hi = (be(s[0]) << 32) | be(s[1]);
    r.lo = (be(s[2]) << 32) | be(s[3]);
    return r;
}

U128 digest_of_padded(const unsigned char *blocks, size_t count) {
    Md5 m;
    for (size_t b = 0; b < count; ++b) m.block(blocks + b * 64);
    const uint32_t s[4] = {m.a, m.b, m.c, m.d};
    return u128_of_state(s);
}

U128 hash_range(const std::vector<RowHashColumn> &columns, size_t begin, size_t end) {
    const RowLayout layout(columns);
    U128 acc;
    std::string buffers[kMd5Lanes];
    size_t r = begin;
    if (md5_lanes_available()) {
        const unsigned char *blocks[kMd5Lanes];
        size_t counts[kMd5Lanes];
        uint32_t states[kMd5Lanes][4];
        for (; r + kMd5Lanes <= end; r += kMd5Lanes) {
            for (size_t lane = 0; lane < kMd5Lanes; ++lane) {
                counts[lane] = padded_row(buffers[lane], layout, r + lane);
                blocks[lane] = reinterpret_cast<const unsigned char *>(buffers[lane].data());
            }
            md5_lanes(blocks, counts, states);
            for (size_t lane = 0; lane < kMd5Lanes; ++lane) add_u128(acc, u128_of_state(states[lane]));
        }
    }
    for (; r < end; ++r) {
        size_t count = padded_row(buffers[0], layout, r);
        add_u128(acc, digest_of_padded(reinterpret_cast<const unsigned char *>(buffers[0].data()), count));
    }
    return acc;
}

}  // namespace

const char *RowHashOutOfMemory::what() const noexcept {
    return "There is not enough memory to hash the rows of the table.";
}

U128 hash_rows(const std::vector<RowHashColumn> &columns, size_t nrows, unsigned threads) {
    if (threads <= 1 || nrows < 4096) {
        try {
            return hash_range(columns, 0, nrows);
        } catch (const std::bad_alloc &) {
            throw RowHashOutOfMemory();
        }
    }
    // four ranges per thread asked for (of 1024 rows at least), handed out to
    // whichever thread is free: a thread that the system holds back, or that
    // cannot start, leaves fewer rows waiting for it. The runner caps the
    // threads that run at once.
    const size_t ranges = std::max<size_t>(threads, std::min<size_t>((size_t)threads * 4, nrows / 1024));
    const size_t chunk = (nrows + ranges - 1) / ranges;
    std::vector<U128> sums(ranges);
    try {
        parallel_for(
            ranges,
            [&](size_t t) {
                size_t begin = std::min(nrows, t * chunk), end = std::min(nrows, begin + chunk);
                sums[t] = hash_range(columns, begin, end);
            },
            threads);
    } catch (const std::bad_alloc &) {
        throw RowHashOutOfMemory();
    }
    U128 acc;
    for (const U128 &sum : sums) add_u128(acc, sum);
    return acc;
}

}  // namespace kernels
}  // namespace zq
