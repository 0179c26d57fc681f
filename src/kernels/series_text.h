// The texts of the values of a one-dimensional numeric array as the data
// library prints them in a series: its fixed-width formatter of float64
// values (no float format of the user's, no chop threshold, "." as the
// decimal mark, a leading space, right-justified) and of int64 values.
//
// Floats: NaN as "NaN"; every other value with a sign place and `digits`
// decimals ("% .{digits}f"); then, as long as every text with a decimal point
// ends in "0", one character off each of them, and "0" put back after a point
// left last. When a nonzero value lies below 10**-digits, or when a value
// lies above 1e6 and the longest text is longer than digits + 6, the values
// are written again with an exponent ("% .{digits}e"), trimmed the same way.
// Integers: "% d". The texts are then right-justified to the longest; a
// `max_width` of 0 or more caps that width, a longer text being cut to
// max_width - 3 characters and "..." when max_width is above 3.
//
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {
namespace kernels {

// `values`: `count` items `step` items apart.
std::vector<std::string> float_series_texts(const double *values, int64_t step, size_t count, int digits,
                                            int64_t max_width);
std::vector<std::string> integer_series_texts(const int64_t *values, int64_t step, size_t count, int64_t max_width);

}  // namespace kernels
}  // namespace zq
