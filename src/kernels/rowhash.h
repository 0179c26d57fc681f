// Content hash of a table: one MD5 digest per row of the "|"-joined value
// texts, read as a big-endian 128-bit number, summed modulo 2**128.
//
// Every value's text is the interpreter's str() of the value that a row of the
// table holds. Numbers, booleans and nanosecond date-times are formatted here
// (floats by their shortest round-trip digits, found by Schubfach's method,
// laid out under the interpreter's rules); any other value reaches the kernel
// as text already made by the interpreter. Rows are written straight into
// buffers with their MD5 padding and digested sixteen at a time in vector lanes
// where the processor has them (kernels/md5_lanes.h).
//
// Pure C++: no interpreter headers, safe to run without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace zq {
namespace kernels {

// 128-bit unsigned value as two 64-bit halves.
struct U128 {
    uint64_t hi = 0, lo = 0;
};

// MD5 digest of `n` bytes, as a big-endian number.
U128 md5_u128(const void *data, size_t n);

// The 16 bytes of the MD5 digest.
void md5_digest(const void *data, size_t n, unsigned char out[16]);

// Appends the interpreter's text of a float (repr/str of a float):
// shortest round trip, ".0" on integral values, exponent form below 1e-4 and
// from 1e16, "nan", "inf", "-inf", "-0.0".
void append_float_text(std::string &out, double v);
// Appends the decimal text of an integer.
void append_int_text(std::string &out, int64_t v);
void append_uint_text(std::string &out, uint64_t v);
// Appends the text of a nanosecond time stamp since the epoch as the data
// library prints it ("2021-03-04 05:06:07", with ".ffffff" or ".fffffffff"
// when the sub-second part is not zero); the missing marker prints "NaT".
void append_datetime_ns_text(std::string &out, int64_t ns);

// One value of an object column, resolved to something the kernel can print.
struct RowHashCell {
    enum Kind : uint8_t { Text, Float, Int };
    union {
        const char *p;  // Text: UTF-8 bytes, owned by the caller
        double f;       // Float
        int64_t i;      // Int
    };
    uint32_t n;  // Text: number of bytes
    Kind kind;
    RowHashCell() : p(nullptr), n(0), kind(Text) {}
};

// One column of the table. `data` points at the first row; `stride` is the
// distance between rows in elements of the column's type.
struct RowHashColumn {
    enum Kind : uint8_t { Float64, Int64, UInt64, Bool, DateTimeNs, Cells } kind = Float64;
    const void *data = nullptr;
    int64_t stride = 1;
    // optional missing-value mask (non-zero: missing, printed as "<NA>")
    const uint8_t *mask = nullptr;
    int64_t mask_stride = 1;
};

// Sum modulo 2**128 of the row digests of rows [0, nrows). `threads` > 1
// splits the rows into ranges hashed by at most that many threads of the
// kernels' thread runner (kernels/parallel.h: at most thread_limit() at once;
// the sum does not depend on the order). Out of memory in any range throws
// RowHashOutOfMemory on the calling thread.
struct RowHashOutOfMemory : std::bad_alloc {
    const char *what() const noexcept override;
};
U128 hash_rows(const std::vector<RowHashColumn> &columns, size_t nrows, unsigned threads = 1);

}  // namespace kernels
}  // namespace zq
