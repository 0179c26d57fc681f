// Metric kernels (see metrics.h).
#include "kernels/metrics.h"
#include "kernels/num_dispatch.h"
#include "kernels/pairwise_sum.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace zq {
namespace kernels {

namespace {

// Computes fairness, outlier, text, date, embedding and accuracy figures over arrays and text
// entries that the caller owns. Most kernels are free functions that keep no state between calls
// and report undecidable or bad input in their result: an index fault, an Undecided verdict, NaN
// or -1. Two types carry state across calls: a DateFormats object compiles its formats into tokens
// once, and match() then runs a backtracking Matcher over them for each text; a DimensionStats
// object needs start() before its add() calls. The outlier scores share median_of and
// pairwise_sum, and tally_accuracy picks one typed loop for the two element kinds.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The median of the non-NaN values (the mean of the two middle ones for an
// even count), NaN when there are none.
double median_of(std::vector<double> values) {
    // NaN has to go before nth_element, since it breaks the ordering that algorithm relies on.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    size_t n = values.size();
    if (n == 0) return NaN;
    size_t middle = n / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    double upper = values[middle];
    if (n % 2 == 1) return upper;
    // After nth_element everything before `middle` is no larger than `upper`, so the lower middle
    // value is the maximum of that front part and no full sort is needed. For {4, 1, 3, 2}, upper
    // is 3, lower is 2 and the median 2.5.
    double lower = *std::max_element(values.begin(), values.begin() + middle);
    return (lower + upper) / 2.0;
}

bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_ascii_digit((uint8_t)c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The characters the host's str.isspace (and a regular expression's \s) accepts below 128.
bool is_ascii_space(uint32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Narrows each code unit to one char, so the result is faithful only for ASCII text; the callers
// rely on that.
std::string ascii_string(const Text &text) {
    std::string out((size_t)text.length, '\0');
    for (int64_t i = 0; i < text.length; ++i) out[(size_t)i] = (char)text.at(i);
    return out;
}

// Deletes every occurrence of `what` in a single left-to-right pass. Text joined by a deletion is
// not searched again: removing "urn:" from "uurn:rn:" leaves "urn:". `what` must not be empty, or
// `at` would never advance.
void replace_all(std::string &text, const std::string &what) {
    size_t at = 0;
    std::string out;
    while (true) {
        size_t found = text.find(what, at);
        if (found == std::string::npos) break;
        out.append(text, at, found - at);
        at = found + what.size();
    }
    out.append(text, at, std::string::npos);
    text.swap(out);
}

}  // namespace

// ---------------------------------------------------------------- neighbourhoods

ConsistencyResult neighbourhood_consistency(const NeighbourLists &lists, const double *values, int64_t count,
                                            int64_t take) {
    // Both early returns leave `rows` and `mean` at 0, so a partial average never gets out.
    ConsistencyResult result;
    std::vector<double> consistency((size_t)count);
    for (int64_t i = 0; i < count; ++i) {
        if (i >= lists.rows) {
            result.bad_index = i;
            result.bad_size = lists.rows;
            return result;
        }
        // Nothing here compares `take` with `lists.columns`; the caller must keep it no larger, or
        // the reads run into the next row.
        const int64_t *row = lists.positions + i * lists.columns;
        double neighbourhood[64];
        std::vector<double> wide;
        double *gathered = neighbourhood;
        // Up to 64 neighbours are gathered in the stack array; the vector allocates only for a
        // larger `take`.
        if (take > 64) {
            wide.resize((size_t)take);
            gathered = wide.data();
        }
        for (int64_t k = 0; k < take; ++k) {
            int64_t position = row[k];
            if (position < 0 || position >= count) {
                result.bad_index = position;
                result.bad_size = count;
                return result;
            }
            gathered[k] = values[position];
        }
        // With `take` 0 the neighbourhood mean is NaN, which carries through to the overall mean.
        // For a value of 1 whose two neighbours hold 1 and 0, the mean is 0.5 and the entry 0.5.
        double mean = take > 0 ? pairwise_sum(gathered, take) / (double)take : NaN;
        consistency[(size_t)i] = std::fabs(values[i] - mean);
    }
    result.rows = count;
    // With no predictions the mean keeps its default of 0 instead of becoming 0/0.
    if (count > 0) result.mean = pairwise_sum(consistency.data(), count) / (double)count;
    return result;
}

CounterfactualResult counterfactual_share(const NeighbourLists &lists, const bool *candidates, int64_t candidate_count,
                                          const bool *counterfactual, int64_t counterfactual_count) {
    CounterfactualResult result;
    // Rows beyond the shorter of the two inputs are ignored, not reported as a fault.
    int64_t rows = std::min(lists.rows, candidate_count);
    for (int64_t i = 0; i < rows; ++i) {
        if (!candidates[i]) continue;
        // Counted before the neighbours are looked at, so a candidate without a counterfactual
        // neighbour still enters the denominator.
        ++result.candidates;
        const int64_t *row = lists.positions + i * lists.columns;
        for (int64_t k = 0; k < lists.columns; ++k) {
            int64_t position = row[k];
            if (position < 0 || position >= counterfactual_count) {
                result.bad_index = position;
                result.bad_size = counterfactual_count;
                return result;
            }
            if (counterfactual[position]) {
                ++result.with_counterfactual;
                // Stopping at the first hit counts a row at most once; the positions after it are
                // not range-checked either.
                break;
            }
        }
    }
    return result;
}

// ---------------------------------------------------------------- outlier scores

void zscore_scores(const double *values, int64_t count, double *scores) {
    // One buffer serves both passes, first for the values and then for the squared deviations. NaN
    // entries become 0.0 in place, which leaves the sums unchanged, while `n` counts the real
    // values for the divisors. For {1, NaN, 3} the mean is 4/2 = 2, sd is sqrt(2/1), and the
    // scores are about 0.707, 0 and 0.707.
    std::vector<double> kept((size_t)count);
    int64_t n = 0;
    for (int64_t i = 0; i < count; ++i) kept[(size_t)i] = std::isnan(values[i]) ? 0.0 : (++n, values[i]);
    double mean = n > 0 ? pairwise_sum(kept.data(), count) / (double)n : NaN;
    for (int64_t i = 0; i < count; ++i) {
        double deviation = mean - values[i];
        kept[(size_t)i] = std::isnan(values[i]) ? 0.0 : deviation * deviation;
    }
    // A single value has no sample deviation; the NaN chosen here turns every score into 0 below.
    double sd = n > 1 ? std::sqrt(pairwise_sum(kept.data(), count) / (double)(n - 1)) : NaN;
    for (int64_t i = 0; i < count; ++i) {
        double score = std::fabs((values[i] - mean) / sd);
        scores[i] = std::isnan(score) ? 0.0 : score;
    }
}

void median_deviation_scores(const double *values, int64_t count, double *scores) {
    double median = median_of(std::vector<double>(values, values + count));
    std::vector<double> deviations((size_t)count);
    for (int64_t i = 0; i < count; ++i) deviations[(size_t)i] = std::fabs(values[i] - median);
    // Deviations of NaN inputs are NaN themselves, and median_of drops them again. For {1, 2, 3,
    // 10} the median is 2.5, the deviations are 1.5, 0.5, 0.5 and 7.5, the scale is 1, and 10
    // scores 7.5.
    double scale = median_of(std::move(deviations));
    for (int64_t i = 0; i < count; ++i) {
        double score = std::fabs((values[i] - median) / scale);
        // Only NaN is replaced. For {5, 5, 5, 9} the scale is 0: each 5 gives 0/0 and scores 0,
        // while 9 gives 4/0 and stays +inf.
        scores[i] = std::isnan(score) ? 0.0 : score;
    }
}

double linear_quantile(const double *values, int64_t count, double q) {
    if (count == 0) return NaN;
    std::vector<double> sorted(values, values + count);
    for (double v : sorted)
        if (std::isnan(v)) return NaN;
    // For {1, 2, 3, 4} and q = 0.25 the virtual index is 0.75, so `previous` is 0 and gamma 0.75;
    // low is 1, high is 2, and the result is 2 - 1 * 0.25 = 1.75.
    double virtual_index = (double)(count - 1) * q;
    double previous_index = std::floor(virtual_index);
    double gamma = virtual_index - previous_index;
    // The clamp keeps both indices inside the array; at q = 1 `next` equals `previous` and the
    // maximum is returned.
    int64_t previous = std::min<int64_t>(std::max<int64_t>((int64_t)previous_index, 0), count - 1);
    int64_t next = std::min<int64_t>(previous + 1, count - 1);
    std::nth_element(sorted.begin(), sorted.begin() + previous, sorted.end());
    double low = sorted[(size_t)previous];
    // nth_element leaves nothing smaller than `low` behind it, so the next value in sorted order
    // is the minimum of the tail.
    double high = next == previous ? low : *std::min_element(sorted.begin() + previous + 1, sorted.end());
    double difference = high - low;
    // Interpolating from the nearer end is what numpy does as well; the two forms can differ in
    // the last bit, so merging them would change results.
    if (gamma >= 0.5) return high - difference * (1.0 - gamma);
    return low + difference * gamma;
}

void interquartile_scores(const double *values, int64_t count, double q1, double q3, double *scores) {
    double width = q3 - q1;
    for (int64_t i = 0; i < count; ++i) {
        // With q1 = 2 and q3 = 4, the value 7 gives below = -2.5, clamped to 0, and above = 1.5,
        // so it scores 1.5. When the width is 0, a value equal to both quartiles gives 0/0 and
        // scores NaN, while a value outside them scores +inf.
        double below = (q1 - values[i]) / width, above = (values[i] - q3) / width;
        if (!std::isnan(below) && below < 0.0) below = 0.0;
        if (!std::isnan(above) && above < 0.0) above = 0.0;
        scores[i] = below + above;
    }
}

// ---------------------------------------------------------------- text entries

std::vector<std::pair<uint32_t, int64_t>> separator_rows(const std::vector<Text> &texts,
                                                        const std::vector<int64_t> *weights) {
    // `ascii_seen` holds the last row in which a character was counted, so repeats within a text
    // are skipped without clearing a set per text. It starts at -1 because 0 is a real row. A text
    // "a,b,c" with weight 3 adds 3 to the comma, not 6.
    std::vector<int64_t> ascii_counts(128, 0), ascii_seen(128, -1);
    std::unordered_map<uint32_t, std::pair<int64_t, int64_t>> other;  // count, last text seen
    for (size_t row = 0; row < texts.size(); ++row) {
        const Text &text = texts[row];
        const int64_t weight = weights != nullptr ? (*weights)[row] : 1;
        for (int64_t i = 0; i < text.length; ++i) {
            uint32_t c = text.at(i);
            if (c < 128) {
                if (is_ascii_letter(c) || is_ascii_digit(c) || ascii_seen[c] == (int64_t)row) continue;
                ascii_seen[c] = (int64_t)row;
                ascii_counts[c] += weight;
            } else {
                auto &entry = other.try_emplace(c, 0, -1).first->second;
                if (entry.second == (int64_t)row) continue;
                entry.second = (int64_t)row;
                entry.first += weight;
            }
        }
    }
    std::vector<std::pair<uint32_t, int64_t>> out;
    for (uint32_t c = 0; c < 128; ++c)
        if (ascii_counts[c] > 0) out.emplace_back(c, ascii_counts[c]);
    // ASCII characters come out in ascending order, but these follow the hash map's unspecified
    // order, so callers should not depend on it.
    for (const auto &entry : other) out.emplace_back(entry.first, entry.second.first);
    return out;
}

// The comparison is strict: a character in 5 of 10 rows is not frequent at a share of 0.5.
int64_t frequent_separators(const std::vector<std::pair<uint32_t, int64_t>> &counts, int64_t rows, double share) {
    int64_t frequent = 0;
    for (const auto &entry : counts)
        if (entry.second > 0 && (double)entry.second / (double)rows > share) ++frequent;
    return frequent;
}

int64_t frequent_separator_count(const std::vector<Text> &texts, int64_t rows, double share,
                                 const std::vector<int64_t> *weights) {
    return frequent_separators(separator_rows(texts, weights), rows, share);
}

CaseFlags ascii_case(const Text &text) {
    bool has_upper = false, has_lower = false;
    for (int64_t i = 0; i < text.length; ++i) {
        uint32_t c = text.at(i);
        has_upper |= (c >= 'A' && c <= 'Z');
        has_lower |= (c >= 'a' && c <= 'z');
    }
    // Mixed case clears both flags, and so does a text without letters; digits and punctuation
    // have no influence, so "A1" counts as upper.
    return CaseFlags{has_upper && !has_lower, has_lower && !has_upper};
}

bool has_surrogate(const Text &text) {
    // One-byte units stop at 255, far below the surrogate range, so the scan can be skipped.
    if (text.kind == 1) return false;
    for (int64_t i = 0; i < text.length; ++i) {
        uint32_t c = text.at(i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// Repeats the clean-up steps of Python's uuid.UUID in their order: the prefixes go first, then
// braces at both ends, then hyphens. The order matters, because in "urn:uuid:{...}" the opening
// brace reaches the end only once the prefixes are gone.
Verdict ascii_uuid(const Text &text) {
    std::string hex = ascii_string(text);
    replace_all(hex, "urn:");
    replace_all(hex, "uuid:");
    size_t first = hex.find_first_not_of("{}"), last = hex.find_last_not_of("{}");
    // A text made only of braces, or an empty one, has no first position; it becomes empty and
    // fails the length test.
    hex = first == std::string::npos ? std::string() : hex.substr(first, last - first + 1);
    replace_all(hex, "-");
    if (hex.size() != 32) return Verdict::Invalid;
    for (char c : hex)
        if (!is_hex_digit(c)) return Verdict::Undecided;  // signs, blanks, underscores, 0x: the host decides
    return Verdict::Valid;
}

Verdict ascii_whole_number(const Text &text) {
    // Narrows [begin, end) past surrounding blanks and one sign, then counts digits on each side
    // of the point. "+12.00" has two integer and two fraction digits, all fraction digits zero,
    // and is Valid; "12.50" is Invalid. A second point or an inner blank ends in Undecided.
    int64_t begin = 0, end = text.length;
    while (begin < end && is_ascii_space(text.at(begin))) ++begin;
    while (end > begin && is_ascii_space(text.at(end - 1))) --end;
    if (begin < end && (text.at(begin) == '+' || text.at(begin) == '-')) ++begin;
    int64_t integer_digits = 0, fraction_digits = 0;
    bool fraction_zero = true, point = false;
    for (int64_t i = begin; i < end; ++i) {
        uint32_t c = text.at(i);
        if (c == '.' && !point) {
            point = true;
        } else if (is_ascii_digit(c)) {
            if (point) {
                ++fraction_digits;
                fraction_zero &= (c == '0');
            } else {
                ++integer_digits;
            }
        } else {
            return Verdict::Undecided;  // exponents, underscores, inf and nan: the host decides
        }
    }
    if (integer_digits + fraction_digits == 0) return Verdict::Invalid;  // not a number: float() raises
    // Up to 15 significant digits survive conversion to a double, so the written fraction decides.
    // With more, a text such as "1.00000000000000000001" becomes exactly 1.0 although its fraction
    // is not zero.
    if (integer_digits + fraction_digits > 15) return Verdict::Undecided;  // rounding may make it whole
    return fraction_zero ? Verdict::Valid : Verdict::Invalid;
}

bool email_shape(const Text &text) {
    int64_t end = text.length;
    if (end > 0 && text.at(end - 1) == '\n') --end;  // `$` also matches before a final line feed
    auto local = [](uint32_t c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '.' || c == '+' || c == '-';
    };
    auto label = [](uint32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; };
    int64_t i = 0;
    while (i < end && local(text.at(i))) ++i;
    if (i == 0 || i >= end || text.at(i) != '@') return false;
    int64_t label_start = ++i;
    while (i < end && label(text.at(i))) ++i;
    if (i == label_start || i >= end || text.at(i) != '.') return false;
    int64_t rest_start = ++i;
    while (i < end && (label(text.at(i)) || text.at(i) == '.')) ++i;
    return i == end && i > rest_start;
}

// ---------------------------------------------------------------- date formats

namespace {

// -1 marks a part the format did not supply. The two year forms are kept apart because the
// four-digit one takes precedence.
struct Captures {
    int year = -1, two_digit_year = -1, month = -1, day = -1;
};

using Token = DateFormats::Token;

// `month` must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Works on one format and one text. The reference members must outlive it, and it is built by
// aggregate initialisation, so the order of the fields has to agree with the braces in
// DateFormats::match.
struct Matcher {
    const std::vector<Token> &tokens;
    const std::string &text;
    const std::vector<std::string> &full_names, &short_names;
    const std::vector<int> &full_months, &short_months;
    Captures captures;
    size_t end = 0;

    bool digit(size_t at) const { return at < text.size() && is_ascii_digit((uint8_t)text[at]); }
    bool in(size_t at, char low, char high) const { return at < text.size() && text[at] >= low && text[at] <= high; }
    int number(size_t at, size_t width) const { return std::stoi(text.substr(at, width)); }

    // The alternatives of a directive at `at`, in the order the host's
    // pattern tries them: (length, value) pairs.
    std::vector<std::pair<size_t, int>> alternatives(char directive, size_t at) const {
        // Several entries may apply at one position: "15" gives day 15 and then day 1, so "%d%m"
        // can fall back to the shorter reading if the rest does not match. A directive not listed
        // here gives no entries, so its format never matches.
        std::vector<std::pair<size_t, int>> out;
        switch (directive) {
            case 'd':
                if (in(at, '3', '3') && in(at + 1, '0', '1')) out.push_back({2, number(at, 2)});
                if (in(at, '1', '2') && digit(at + 1)) out.push_back({2, number(at, 2)});
                if (in(at, '0', '0') && in(at + 1, '1', '9')) out.push_back({2, number(at, 2)});
                if (in(at, '1', '9')) out.push_back({1, number(at, 1)});
                if (at < text.size() && text[at] == ' ' && in(at + 1, '1', '9')) out.push_back({2, number(at + 1, 1)});
                break;
            case 'm':
                if (in(at, '1', '1') && in(at + 1, '0', '2')) out.push_back({2, number(at, 2)});
                if (in(at, '0', '0') && in(at + 1, '1', '9')) out.push_back({2, number(at, 2)});
                if (in(at, '1', '9')) out.push_back({1, number(at, 1)});
                break;
            case 'y':
                if (digit(at) && digit(at + 1)) out.push_back({2, number(at, 2)});
                break;
            case 'Y':
                if (digit(at) && digit(at + 1) && digit(at + 2) && digit(at + 3)) out.push_back({4, number(at, 4)});
                break;
            case 'B':
            case 'b': {
                const auto &names = directive == 'B' ? full_names : short_names;
                const auto &months = directive == 'B' ? full_months : short_months;
                for (size_t k = 0; k < names.size(); ++k) {
                    const std::string &name = names[k];
                    if (at + name.size() > text.size()) continue;
                    bool same = true;
                    // Only the text is lowered here, which is why the names must be passed in
                    // lower case.
                    for (size_t j = 0; j < name.size() && same; ++j) same = lower(text[at + j]) == name[j];
                    if (same) out.push_back({name.size(), months[k]});
                }
                break;
            }
        }
        return out;
    }

    void capture(char directive, int value) {
        switch (directive) {
            case 'd': captures.day = value; break;
            case 'm': case 'B': case 'b': captures.month = value; break;
            case 'y': captures.two_digit_year = value; break;
            case 'Y': captures.year = value; break;
        }
    }

    // The first match of tokens[index...] from `at`, as a regular
    // expression's backtracking finds it (no anchor at the end).
    bool match(size_t index, size_t at) {
        if (index == tokens.size()) {
            end = at;
            return true;
        }
        const Token &token = tokens[index];
        if (token.kind == Token::Literal) {
            return at < text.size() && lower(text[at]) == token.value && match(index + 1, at + 1);
        }
        if (token.kind == Token::Blank) {
            size_t run = 0;
            while (at + run < text.size() && is_ascii_space((uint8_t)text[at + run])) ++run;
            // Longest run first, as a greedy pattern would. A run of 0 never enters the loop, so a
            // blank in the format needs at least one whitespace character.
            for (size_t length = run; length >= 1; --length)
                if (match(index + 1, at + length)) return true;
            return false;
        }
        // Captures written along a failed branch are undone before the next alternative is tried;
        // without this a rejected reading could leave its day or month behind.
        Captures saved = captures;
        for (const auto &alternative : alternatives(token.value, at)) {
            capture(token.value, alternative.second);
            if (match(index + 1, at + alternative.first)) return true;
            captures = saved;
        }
        return false;
    }
};

}  // namespace

DateFormats::DateFormats(const std::vector<std::string> &formats, const std::vector<std::string> &month_names,
                         const std::vector<std::string> &month_abbreviations) {
    for (const auto *names : {&month_names, &month_abbreviations})
        for (const std::string &name : *names)
            for (char c : name)
                if ((unsigned char)c >= 128) supported_ = false;
    // the host's pattern tries the names longest first (a stable sort)
    auto order = [](const std::vector<std::string> &names, std::vector<std::string> &sorted, std::vector<int> &months) {
        std::vector<int> index;
        for (size_t i = 0; i < names.size(); ++i)
            if (!names[i].empty()) index.push_back((int)i);
        std::stable_sort(index.begin(), index.end(),
                         [&](int a, int b) { return names[(size_t)a].size() > names[(size_t)b].size(); });
        for (int i : index) {
            sorted.push_back(names[(size_t)i]);
            months.push_back(i + 1);
        }
    };
    order(month_names, full_names_, full_months_);
    order(month_abbreviations, short_names_, short_months_);
    for (const std::string &format : formats) {
        // Unsupported input only clears `supported_` and compiling carries on, so supported() has
        // to be checked before relying on match().
        std::vector<Token> tokens;
        std::string seen;
        for (size_t i = 0; i < format.size(); ++i) {
            char c = format[i];
            if ((unsigned char)c >= 128) supported_ = false;
            if (c == '%') {
                if (i + 1 >= format.size()) {
                    supported_ = false;
                    break;
                }
                char directive = format[++i];
                if (directive == '%') {
                    tokens.push_back({Token::Literal, '%'});
                    continue;
                }
                // `seen` holds directive letters, so a repeated %d is refused, while %B together
                // with %b is accepted; both write the month and the later one wins.
                if (std::string("dmyYBb").find(directive) == std::string::npos ||
                    seen.find(directive) != std::string::npos)
                    supported_ = false;
                seen.push_back(directive);
                tokens.push_back({Token::Directive, directive});
            } else if (is_ascii_space((uint8_t)c)) {
                // Adjacent blanks collapse into one token; two tokens would demand two whitespace
                // characters from the text.
                if (tokens.empty() || tokens.back().kind != Token::Blank) tokens.push_back({Token::Blank, ' '});
            } else {
                tokens.push_back({Token::Literal, lower(c)});
            }
        }
        formats_.push_back(std::move(tokens));
    }
}

int DateFormats::match(const Text &text) const {
    std::string value = ascii_string(text);
    for (size_t f = 0; f < formats_.size(); ++f) {
        Matcher matcher{formats_[f], value, full_names_, short_names_, full_months_, short_months_, {}, 0};
        // The matcher returns its first match without looking for a longer one, so leftover text
        // rejects the format. "%d/%m" on "1/123" reads month 12, stops at 4 of 5 characters, and
        // the next format is tried.
        if (!matcher.match(0, 0) || matcher.end != value.size()) continue;
        const Captures &c = matcher.captures;
        int year = 1900;
        if (c.year >= 0) {
            year = c.year;
        } else if (c.two_digit_year >= 0) {
            // The POSIX pivot for two-digit years: 68 becomes 2068 and 69 becomes 1969.
            year = c.two_digit_year <= 68 ? 2000 + c.two_digit_year : 1900 + c.two_digit_year;
        }
        int month = c.month >= 0 ? c.month : 1, day = c.day >= 0 ? c.day : 1;
        // An impossible date moves on to the next format instead of ending the search. Without a
        // year, 29 February is refused, because the default 1900 is not a leap year.
        if (year < 1 || day > days_in_month(year, month)) continue;
        return (int)f;
    }
    return -1;
}

// ---------------------------------------------------------------- embeddings

void DimensionStats::start(size_t dimensions) {
    sums.assign(dimensions, 0.0);
    minima.assign(dimensions, std::numeric_limits<double>::infinity());
    maxima.assign(dimensions, -std::numeric_limits<double>::infinity());
    rows = 0;
}

void DimensionStats::add(const double *vector, int64_t stride) {
    for (size_t k = 0; k < sums.size(); ++k) {
        // `stride` counts doubles, not bytes, between neighbouring dimensions of one vector.
        double v = vector[(int64_t)k * stride];
        sums[k] += v;
        if (std::isnan(v)) {
            // Once NaN is stored, both comparisons below are false for later numbers, so it stays.
            minima[k] = maxima[k] = v;
            continue;
        }
        if (v < minima[k]) minima[k] = v;
        if (v > maxima[k]) maxima[k] = v;
    }
    ++rows;
}

double box_overlap(const std::vector<double> &min_a, const std::vector<double> &max_a,
                   const std::vector<double> &min_b, const std::vector<double> &max_b, bool &identical) {
    identical = true;
    double union_volume = 1.0, intersection_volume = 1.0, ratio = 1.0;
    bool any_nan = false, apart = false;
    for (size_t k = 0; k < min_a.size(); ++k) {
        // For [0, 2] and [1, 3] the union extent is 3 and the intersection extent 1, a ratio of
        // 1/3.
        double union_extent = std::max(max_a[k], max_b[k]) - std::min(min_a[k], min_b[k]);
        double intersection_extent = std::min(max_a[k], max_b[k]) - std::max(min_a[k], min_b[k]);
        // The bounds are tested one by one because std::max and std::min can drop a NaN, depending
        // on the argument order.
        if (std::isnan(union_extent) || std::isnan(intersection_extent) || std::isnan(min_a[k]) ||
            std::isnan(min_b[k]) || std::isnan(max_a[k]) || std::isnan(max_b[k])) {
            any_nan = true;
            continue;
        }
        if (union_extent == 0.0) continue;  // one value in both sets: the same on both sides
        if (intersection_extent < 0.0) intersection_extent = 0.0;
        if (intersection_extent != union_extent) identical = false;
        if (intersection_extent == 0.0) apart = true;
        union_volume *= union_extent;
        intersection_volume *= intersection_extent;
        ratio *= intersection_extent / union_extent;
    }
    if (any_nan) {
        // The loop may have left `identical` true, since NaN dimensions skip the comparison, so it
        // is cleared here.
        identical = false;
        return NaN;
    }
    // Also covers boxes with no dimensions, or with only dimensions of zero extent, where nothing
    // was multiplied in.
    if (identical) return 1.0;
    if (apart) return 0.0;
    if (std::isnormal(union_volume) && std::isnormal(intersection_volume)) return intersection_volume / union_volume;
    // With 400 dimensions of union extent 0.1 and intersection extent 0.05 both volumes underflow
    // to 0, yet this product is still about 4e-121.
    return ratio;
}

// ---------------------------------------------------------------- accuracy

namespace {

bool is_floating_kind(NumKind kind) { return kind == NumKind::F32 || kind == NumKind::F64; }

// One outcome label's side of the tally: whether a label value equals it.
template <class Label>
bool equals_outcome(Label value, const OutcomeLabel &outcome, bool floating) {
    if (floating) return static_cast<double>(value) == outcome.value;
    // The integer comparison keeps large labels apart: 2^53 and 2^53 + 1 differ here but are the
    // same double.
    return static_cast<int64_t>(value) == outcome.integral;
}

template <class Compared, class Prediction, class Label>
AccuracyTally tally_typed(const NumView &predictions, const NumView &labels, const OutcomeLabel &positive,
                          const OutcomeLabel &negative) {
    AccuracyTally tally;
    // The size of the predictions drives the loop, so `labels` must hold at least as many items.
    tally.rows = predictions.size;
    const bool floating_label = is_floating_kind(labels.kind);
    // A floating label column is compared with `value` even when the outcome itself is integral,
    // so callers must fill `value` in that case too.
    const bool positive_floating = floating_label || positive.floating;
    const bool negative_floating = floating_label || negative.floating;
    for (int64_t i = 0; i < predictions.size; ++i) {
        Label label = item<Label>(labels, i);
        bool correct = static_cast<Compared>(item<Prediction>(predictions, i)) == static_cast<Compared>(label);
        // The two tests are independent: a label equal to neither outcome adds to neither group
        // but still counts in `rows` and `correct`.
        bool is_positive = equals_outcome(label, positive, positive_floating);
        bool is_negative = equals_outcome(label, negative, negative_floating);
        tally.correct += correct;
        tally.positives += is_positive;
        tally.correct_positives += is_positive && correct;
        tally.negatives += is_negative;
        tally.correct_negatives += is_negative && correct;
    }
    return tally;
}

}  // namespace

AccuracyTally tally_accuracy(const NumView &predictions, const NumView &labels, const OutcomeLabel &positive,
                             const OutcomeLabel &negative) {
    // Either side being floating moves the prediction comparison to double. The outcome comparison
    // is chosen separately in tally_typed, so integer labels are still matched exactly against an
    // integral outcome when the predictions are floating.
    const bool floating = is_floating_kind(predictions.kind) || is_floating_kind(labels.kind);
    // The lambdas use their arguments only for the type; the nested dispatch resolves both element
    // types once, outside the row loop.
    return dispatch_kind(predictions.kind, [&](auto prediction) {
        return dispatch_kind(labels.kind, [&](auto label) {
            using Prediction = decltype(prediction);
            using Label = decltype(label);
            if (floating) return tally_typed<double, Prediction, Label>(predictions, labels, positive, negative);
            return tally_typed<int64_t, Prediction, Label>(predictions, labels, positive, negative);
        });
    });
}

}  // namespace kernels
}  // namespace zq
