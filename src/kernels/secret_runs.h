// Masking a secret (a service key) in text: every run of at least
// `shortest_run` consecutive characters of the secret that the text holds,
// wherever it stands in the secret, is replaced by "***". A service that
// repeats the key split in two, cut short, with its start removed, in
// another case or with its characters spaced out leaves no part of it long
// enough to use.
#pragma once

#include <cstddef>
#include <string>

namespace zq::kernels {

// The most separator bytes (ASCII characters that are neither a letter nor
// a digit: spaces, quotes, commas, dashes) that may stand between two
// characters of one run in the text: a key written out one character at a
// time ("s k - a b", "['s', 'k']") is still one run.
constexpr size_t kLongestSeparatorGap = 4;

// The number of letters and digits in `secret`: the characters a run is
// counted in.
size_t secret_characters(const std::string &secret);

// `text` with every run of `shortest_run` or more characters of `secret`
// (any substring of the secret, however placed in it) replaced by "***".
// Only the secret's letters and digits are compared, letters in any case;
// in the text, up to kLongestSeparatorGap separator bytes may stand between
// two characters of a run, and are hidden with it. A run's mask covers the
// text from its first character to its last; runs that touch or overlap
// become one mask. A secret with fewer than `shortest_run` letters and
// digits masks nothing. Time: text length times secret length.
std::string mask_secret_runs(const std::string &text, const std::string &secret, size_t shortest_run = 6);

}  // namespace zq::kernels
