// Row hashing: MD5 against the published test vectors, and number texts
// against the interpreter's str() of the same values.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "check.h"
#include "kernels/rowhash.h"

using namespace zq::kernels;

namespace {

std::string hex_digest(const std::string &text) {
    unsigned char digest[16];
    md5_digest(text.data(), text.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

std::string float_text(double value) {
    std::string out;
    append_float_text(out, value);
    return out;
}

// The interpreter's text of a finite float, from the standard library's
// shortest round-trip digits: the exponent form below 1e-4 and from 1e16.
std::string reference_text(double value) {
    char scientific[40];
    *std::to_chars(scientific, scientific + sizeof scientific - 1, value, std::chars_format::scientific).ptr = '\0';
    const char *p = scientific;
    std::string out, digits;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    for (; *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    const int exponent = std::atoi(p + 1);
    const int nd = (int)digits.size(), decpt = exponent + 1;
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (nd > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (decpt <= 0) {
        out += "0." + std::string((size_t)-decpt, '0') + digits;
    } else if (decpt >= nd) {
        out += digits + std::string((size_t)(decpt - nd), '0') + ".0";
    } else {
        out += digits.substr(0, (size_t)decpt) + "." + digits.substr((size_t)decpt);
    }
    return out;
}

}  // namespace

TEST(md5_matches_published_vectors) {
    CHECK(hex_digest("") == "d41d8cd98f00b204e9800998ecf8427e");
    CHECK(hex_digest("abc") == "900150983cd24fb0d6963f7d28e17f72");
    CHECK(hex_digest("message digest") == "f96b697d7cb7938d525a2f31aaf161d0");
    // more than one 64-byte block
    CHECK(hex_digest("12345678901234567890123456789012345678901234567890123456789012345678901234567890") ==
          "57edf4a22be3c955ac49da2e2107b67a");
    const U128 number = md5_u128("abc", 3);
    CHECK(number.hi == 0x900150983cd24fb0ULL && number.lo == 0xd6963f7d28e17f72ULL);
}

TEST(float_text_follows_the_interpreter) {
    struct Case {
        double value;
        const char *text;
    };
    const Case cases[] = {
        {0.0, "0.0"},           {-0.0, "-0.0"},         {1.0, "1.0"},          {0.1, "0.1"},
        {1e-4, "0.0001"},       {9.99e-5, "9.99e-05"},  {1e16, "1e+16"},       {9999999999999998.0, "9999999999999998.0"},
        {1.5e300, "1.5e+300"},  {-2.5, "-2.5"},         {1.0 / 3.0, "0.3333333333333333"},
        {5e-324, "5e-324"},     {123456789.125, "123456789.125"},
    };
    for (const Case &item : cases) {
        if (float_text(item.value) != item.text)
            kernel_tests::fail(__FILE__, __LINE__, float_text(item.value) + " != " + item.text);
    }
    CHECK(float_text(std::numeric_limits<double>::quiet_NaN()) == "nan");
    CHECK(float_text(std::numeric_limits<double>::infinity()) == "inf");
    CHECK(float_text(-std::numeric_limits<double>::infinity()) == "-inf");
}

// The shortest digits are found by the module's own method: they must match
// the standard library's at every binary exponent (the significands at the
// edges of each binade, where the lower neighbour is closer) and on random
// bit patterns, short decimals and integers.
TEST(float_text_matches_shortest_round_trip_everywhere) {
    int mismatches = 0;
    auto check = [&](double value) {
        if (!std::isfinite(value)) return;
        if (float_text(value) != reference_text(value) && ++mismatches <= 10)
            kernel_tests::fail(__FILE__, __LINE__, float_text(value) + " != " + reference_text(value));
    };
    for (uint64_t exponent = 0; exponent < 2047; ++exponent)
        for (uint64_t significand : {0ULL, 1ULL, 2ULL, 3ULL, (1ULL << 51), (1ULL << 51) + 1, (1ULL << 52) - 2,
                                     (1ULL << 52) - 1}) {
            const uint64_t bits = (exponent << 52) | significand;
            double value;
            std::memcpy(&value, &bits, sizeof value);
            check(value);
            check(-value);
        }
    std::mt19937_64 random(20261217);
    std::normal_distribution<double> normal;
    for (int i = 0; i < 300000; ++i) {
        const uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        check(value);
        const double scaled = normal(random) * std::pow(10.0, (int)(random() % 61) - 30);
        check(scaled);
        check(std::round(scaled * 100) / 100);
        check((double)(int64_t)(random() % 2000000000) - 1e9);
    }
    for (int power = -325; power <= 308; ++power) {
        const double value = std::pow(10.0, power);
        check(value);
        check(std::nextafter(value, 0.0));
        check(std::nextafter(value, std::numeric_limits<double>::infinity()));
    }
    CHECK(mismatches == 0);
}

TEST(integer_and_datetime_texts) {
    std::string out;
    append_int_text(out, std::numeric_limits<int64_t>::min());
    CHECK(out == "-9223372036854775808");
    out.clear();
    append_uint_text(out, std::numeric_limits<uint64_t>::max());
    CHECK(out == "18446744073709551615");
    out.clear();
    append_datetime_ns_text(out, 0);
    CHECK(out == "1970-01-01 00:00:00");
    out.clear();
    append_datetime_ns_text(out, 1614834367000000000LL + 123000);  // 2021-03-04 05:06:07.000123
    CHECK(out == "2021-03-04 05:06:07.000123");
    out.clear();
    append_datetime_ns_text(out, 1614834367000000001LL);
    CHECK(out == "2021-03-04 05:06:07.000000001");
    out.clear();
    append_datetime_ns_text(out, std::numeric_limits<int64_t>::min());
    CHECK(out == "NaT");
}

// The row hash sums one digest per row whichever way the digests are made:
// sixteen rows side by side in vector lanes (rows of different block counts,
// so lanes finish at different blocks) or one at a time for the rows left
// over, over one thread or several.
static void check_row_hash(size_t rows) {
    std::vector<std::string> texts(rows);
    std::vector<RowHashCell> cells(rows);
    std::vector<double> numbers(rows);
    for (size_t r = 0; r < rows; ++r) {
        texts[r] = std::string(r * 7 % 150, (char)('a' + r % 26));  // 0 to 149 bytes: 1 to 4 blocks
        cells[r].kind = RowHashCell::Text;
        cells[r].p = texts[r].data();
        cells[r].n = (uint32_t)texts[r].size();
        numbers[r] = (double)r / 7.0 - 3.0;
    }
    std::vector<RowHashColumn> columns(2);
    columns[0].kind = RowHashColumn::Cells;
    columns[0].data = cells.data();
    columns[1].kind = RowHashColumn::Float64;
    columns[1].data = numbers.data();
    U128 expected;
    for (size_t r = 0; r < rows; ++r) {
        std::string row = texts[r] + "|";
        append_float_text(row, numbers[r]);
        const U128 digest = md5_u128(row.data(), row.size());
        const uint64_t lo = expected.lo + digest.lo;
        expected.hi += digest.hi + (lo < expected.lo ? 1 : 0);
        expected.lo = lo;
    }
    for (unsigned threads : {1u, 3u}) {
        const U128 got = hash_rows(columns, rows, threads);
        CHECK(got.hi == expected.hi && got.lo == expected.lo);
    }
}

// 203 rows: not a multiple of sixteen; 9001: enough rows to be split into
// ranges among threads, ranges that are not whole groups of sixteen either.
TEST(row_hash_equals_the_sum_of_row_digests) {
    check_row_hash(203);
    check_row_hash(9001);
}
