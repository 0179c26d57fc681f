// Row hashing: MD5 per row of the "|"-joined value texts, summed modulo 2**128.
#include "kernels/rowhash.h"
#include "kernels/parallel.h"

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

void append_float_text(std::string &out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char tmp[40];
    auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    const char *p = tmp, *end = res.ptr;
    char buf[48];
    char *w = buf;
    if (*p == '-') {
        *w++ = '-';
        ++p;
    }
    char digits[24];
    int nd = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    int exp10 = 0;
    if (p < end) {
        ++p;  // 'e'
        bool neg = false;
        if (*p == '+' || *p == '-') neg = (*p++ == '-');
        int e = 0;
        while (p < end) e = e * 10 + (*p++ - '0');
        exp10 = neg ? -e : e;
    }
    // value = 0.DIGITS * 10**decpt; the interpreter switches to the exponent
    // form below 1e-4 and from 1e16
    int decpt = exp10 + 1;
    if (decpt <= -4 || decpt > 16) {
        *w++ = digits[0];
        if (nd > 1) {
            *w++ = '.';
            std::memcpy(w, digits + 1, (size_t)(nd - 1));
            w += nd - 1;
        }
        *w++ = 'e';
        int e = decpt - 1;
        *w++ = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        if (e < 10) *w++ = '0';
        w = std::to_chars(w, buf + sizeof buf, e).ptr;
    } else if (decpt <= 0) {
        *w++ = '0';
        *w++ = '.';
        for (int i = 0; i < -decpt; ++i) *w++ = '0';
        std::memcpy(w, digits, (size_t)nd);
        w += nd;
    } else if (decpt >= nd) {
        std::memcpy(w, digits, (size_t)nd);
        w += nd;
        for (int i = nd; i < decpt; ++i) *w++ = '0';
        *w++ = '.';
        *w++ = '0';
    } else {
        std::memcpy(w, digits, (size_t)decpt);
        w += decpt;
        *w++ = '.';
        std::memcpy(w, digits + decpt, (size_t)(nd - decpt));
        w += nd - decpt;
    }
    out.append(buf, (size_t)(w - buf));
}

void append_int_text(std::string &out, int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, (size_t)(r.ptr - b));
}

void append_uint_text(std::string &out, uint64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, (size_t)(r.ptr - b));
}

namespace {

void put2(std::string &out, unsigned v) {
    out += (char)('0' + v / 10);
    out += (char)('0' + v % 10);
}

void put_n(std::string &out, uint64_t v, int width) {
    char b[24];
    for (int i = width - 1; i >= 0; --i) {
        b[i] = (char)('0' + v % 10);
        v /= 10;
    }
    out.append(b, (size_t)width);
}

}  // namespace

void append_datetime_ns_text(std::string &out, int64_t ns) {
    if (ns == INT64_MIN) {
        out += "NaT";
        return;
    }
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
    put_n(out, (uint64_t)y, 4);
    out += '-';
    put2(out, mo);
    out += '-';
    put2(out, d);
    out += ' ';
    int64_t secs = rem / 1000000000LL, sub = rem % 1000000000LL;
    put2(out, (unsigned)(secs / 3600));
    out += ':';
    put2(out, (unsigned)(secs / 60 % 60));
    out += ':';
    put2(out, (unsigned)(secs % 60));
    if (sub != 0) {
        out += '.';
        if (sub % 1000 == 0)
            put_n(out, (uint64_t)(sub / 1000), 6);
        else
            put_n(out, (uint64_t)sub, 9);
    }
}

// ---------------------------------------------------------------- rows

namespace {

inline void append_value(std::string &row, const RowHashColumn &c, size_t r) {
    if (c.mask && c.mask[(int64_t)r * c.mask_stride]) {
        row += "<NA>";
        return;
    }
    int64_t at = (int64_t)r * c.stride;
    switch (c.kind) {
        case RowHashColumn::Float64:
            append_float_text(row, static_cast<const double *>(c.data)[at]);
            break;
        case RowHashColumn::Int64:
            append_int_text(row, static_cast<const int64_t *>(c.data)[at]);
            break;
        case RowHashColumn::UInt64:
            append_uint_text(row, static_cast<const uint64_t *>(c.data)[at]);
            break;
        case RowHashColumn::Bool:
            row += static_cast<const uint8_t *>(c.data)[at] ? "True" : "False";
            break;
        case RowHashColumn::DateTimeNs:
            append_datetime_ns_text(row, static_cast<const int64_t *>(c.data)[at]);
            break;
        case RowHashColumn::Cells: {
            const RowHashCell &cell = static_cast<const RowHashCell *>(c.data)[at];
            switch (cell.kind) {
                case RowHashCell::Text: row.append(cell.p, cell.n); break;
                case RowHashCell::Float: append_float_text(row, cell.f); break;
                case RowHashCell::Int: append_int_text(row, cell.i); break;
            }
            break;
        }
    }
}

U128 hash_range(const std::vector<RowHashColumn> &columns, size_t begin, size_t end) {
    U128 acc;
    std::string row;
    row.reserve(256);
    for (size_t r = begin; r < end; ++r) {
        row.clear();
        for (size_t j = 0; j < columns.size(); ++j) {
            if (j) row += '|';
            append_value(row, columns[j], r);
        }
        add_u128(acc, md5_u128(row.data(), row.size()));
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
    // one range per thread asked for; the runner caps the threads that run
    // them at once, and a thread that cannot start leaves its range to others
    const size_t ranges = threads;
    const size_t chunk = (nrows + ranges - 1) / ranges;
    std::vector<U128> sums(ranges);
    try {
        parallel_for(ranges, [&](size_t t) {
            size_t begin = std::min(nrows, t * chunk), end = std::min(nrows, begin + chunk);
            sums[t] = hash_range(columns, begin, end);
        });
    } catch (const std::bad_alloc &) {
        throw RowHashOutOfMemory();
    }
    U128 acc;
    for (const U128 &sum : sums) add_u128(acc, sum);
    return acc;
}

}  // namespace kernels
}  // namespace zq
