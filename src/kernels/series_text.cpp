/*
 * Formats a series as a whole, because notation and width depend on all values together.
 * float_series_texts prints fixed-point texts, trims their shared trailing zeros, then judges
 * those texts and the magnitudes to decide whether to print everything again with an exponent;
 * integer_series_texts prints once. Both end in fixed_width, which has to run last because it pads
 * to the longest final text.
 */
#include "kernels/series_text.h"

#include <cmath>
#include <cstdio>

namespace zq {
namespace kernels {

namespace {

// printf of one value; the C library and the interpreter both round the
// exact binary value to nearest, ties to even.
std::string printed(const char *format, int digits, double value) {
    char small[64];
    int length = std::snprintf(small, sizeof small, format, digits, value);
    // snprintf returns the full length even when it truncates, so a long text (1e300 with 6
    // decimals takes 309 characters) is printed again into a buffer of the exact size plus the
    // terminator.
    if (length < (int)sizeof small) return std::string(small, (size_t)length);
    std::string large((size_t)length + 1, '\0');
    std::snprintf(&large[0], large.size(), format, digits, value);
    large.resize((size_t)length);
    return large;
}

// blanks, an optional sign, digits, ".", digits
bool is_number_with_decimal(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t first_digit = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == first_digit || i == text.size() || text[i] != '.') return false;
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i == text.size();
}

// Numbers lose zeros in lockstep, so their decimals stay aligned: " 1.50" and " 2.00" become "
// 1.5" and " 2.0", where the 5 stops the loop. NaN, infinities and exponent texts do not match the
// number pattern; they stay unchanged and do not stop the others.
void trim_zeros(std::vector<std::string> &texts) {
    std::vector<uint8_t> numbers(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) numbers[i] = is_number_with_decimal(texts[i]);
    for (;;) {
        bool any = false, all_zero = true;
        for (size_t i = 0; i < texts.size() && all_zero; ++i)
            if (numbers[i]) {
                any = true;
                all_zero = !texts[i].empty() && texts[i].back() == '0';
            }
        // Without the test of any, a series holding no plain decimal number would loop forever,
        // since all_zero then stays true.
        if (!any || !all_zero) break;
        // a number keeps its point and a digit before it, so it stays a number
        for (size_t i = 0; i < texts.size(); ++i)
            if (numbers[i]) texts[i].pop_back();
    }
    for (size_t i = 0; i < texts.size(); ++i)
        if (numbers[i] && texts[i].back() == '.') texts[i].push_back('0');
}

std::vector<std::string> formatted(const double *values, int64_t step, size_t count, int digits, const char *format) {
    std::vector<std::string> texts(count);
    for (size_t i = 0; i < count; ++i) {
        double value = values[(int64_t)i * step];
        texts[i] = std::isnan(value) ? std::string("NaN") : printed(format, digits, value);
    }
    trim_zeros(texts);
    return texts;
}

std::vector<std::string> fixed_width(std::vector<std::string> texts, int64_t max_width) {
    if (texts.empty()) return texts;
    size_t width = 0;
    for (const std::string &text : texts) width = std::max(width, text.size());
    if (max_width >= 0 && width > (size_t)max_width) width = (size_t)max_width;
    for (std::string &text : texts) {
        // A text longer than width means width was capped to max_width, so width - 3 is at least 1
        // here. With max_width 8, " 1234567.5" becomes " 1234...".
        if (max_width > 3 && text.size() > width) text = text.substr(0, width - 3) + "...";
        if (text.size() < width) text.insert(0, width - text.size(), ' ');
    }
    return texts;
}

}  // namespace

std::vector<std::string> float_series_texts(const double *values, int64_t step, size_t count, int digits,
                                            int64_t max_width) {
    std::vector<std::string> texts = formatted(values, step, count, digits, "% .*f");
    size_t longest = 0;
    for (const std::string &text : texts) longest = std::max(longest, text.size());
    // The length is taken after trimming: with 6 digits the limit is 12, so a lone 1234567.0 ("
    // 1234567.0", 10 characters) stays fixed-point while 1234567.123456 (15 characters) goes to
    // exponent form.
    const bool too_long = count > 0 && (int64_t)longest > (int64_t)digits + 6;
    const double small = std::pow(10.0, -(double)digits);
    bool large_values = false, small_values = false;
    for (size_t i = 0; i < count; ++i) {
        double magnitude = std::fabs(values[(int64_t)i * step]);
        large_values = large_values || magnitude > 1e6;
        // Zero is excluded because it loses nothing in fixed-point; NaN fails both comparisons and
        // so never affects the choice.
        small_values = small_values || (magnitude < small && magnitude > 0);
    }
    if (small_values || (too_long && large_values)) texts = formatted(values, step, count, digits, "% .*e");
    return fixed_width(std::move(texts), max_width);
}

std::vector<std::string> integer_series_texts(const int64_t *values, int64_t step, size_t count, int64_t max_width) {
    std::vector<std::string> texts(count);
    for (size_t i = 0; i < count; ++i) {
        char text[32];
        int length = std::snprintf(text, sizeof text, "% lld", (long long)values[(int64_t)i * step]);
        texts[i].assign(text, (size_t)length);
    }
    return fixed_width(std::move(texts), max_width);
}

}  // namespace kernels
}  // namespace zq
