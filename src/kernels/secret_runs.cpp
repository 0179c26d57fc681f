#include "kernels/secret_runs.h"

#include <algorithm>
#include <vector>

namespace zq::kernels {

namespace {

bool is_letter_or_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char folded(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : (char)c; }

// A separator may stand inside a run: an ASCII character that is neither a
// letter nor a digit. Bytes of other characters (UTF-8) end a run.
bool is_separator(unsigned char c) { return c < 0x80 && !is_letter_or_digit(c); }

}  // namespace

size_t secret_characters(const std::string &secret) {
    size_t count = 0;
    for (char c : secret) count += is_letter_or_digit((unsigned char)c) ? 1 : 0;
    return count;
}

std::string mask_secret_runs(const std::string &text, const std::string &secret, size_t shortest_run) {
    if (shortest_run == 0) shortest_run = 1;
    // the secret's letters and digits, folded to lower case
    std::string key;
    for (char c : secret)
        if (is_letter_or_digit((unsigned char)c)) key += folded((unsigned char)c);
    if (key.size() < shortest_run || text.size() < shortest_run) return text;
    // The text's letters and digits, folded, with where each stands; a gap
    // of separators longer than the longest allowed (or a byte of another
    // character) breaks the text there, so no run crosses it.
    std::string letters;
    std::vector<size_t> at_text;
    std::vector<bool> broken_before;
    size_t gap = 0;
    bool broken = true;
    for (size_t at = 0; at < text.size(); ++at) {
        unsigned char c = (unsigned char)text[at];
        if (is_letter_or_digit(c)) {
            letters += folded(c);
            at_text.push_back(at);
            broken_before.push_back(broken || gap > kLongestSeparatorGap);
            gap = 0;
            broken = false;
        } else if (is_separator(c)) {
            ++gap;
        } else {
            broken = true;
        }
    }
    // common[j + 1]: the length of the longest common run ending at the
    // current letter of the text and at letter j of the key (the previous
    // letter's row is read right to left, so one row serves).
    std::vector<size_t> common(key.size() + 1, 0);
    // Each run masks the text from its first letter to its last: the
    // stretches are summed as differences, one pass each way.
    std::vector<long> cover(text.size() + 1, 0);
    for (size_t i = 0; i < letters.size(); ++i) {
        if (broken_before[i]) std::fill(common.begin(), common.end(), 0);
        size_t longest = 0;
        for (size_t j = key.size(); j > 0; --j) {
            common[j] = letters[i] == key[j - 1] ? common[j - 1] + 1 : 0;
            if (common[j] > longest) longest = common[j];
        }
        if (longest < shortest_run) continue;
        ++cover[at_text[i + 1 - longest]];
        --cover[at_text[i] + 1];
    }
    std::vector<bool> masked(text.size(), false);
    long depth = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        depth += cover[at];
        masked[at] = depth > 0;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        if (!masked[at]) {
            out += text[at];
        } else if (at == 0 || !masked[at - 1]) {
            out += "***";
        }
    }
    return out;
}

}  // namespace zq::kernels
