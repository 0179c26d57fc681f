// Masking a secret (a service key) in text: every run of at least
// `shortest_run` consecutive characters of the secret that the text holds,
// wherever it stands in the secret, is replaced by "***". A service that
// repeats the key split in two, cut short or with its start removed leaves no
// part of it long enough to use.
#pragma once

#include <cstddef>
#include <string>

namespace zq::kernels {

// `text` with every run of `shortest_run` or more bytes of `secret` (any
// substring of the secret, however placed in it) replaced by "***"; runs that
// touch or overlap become one mask. A secret shorter than `shortest_run`
// masks nothing. Time: text length times secret length.
std::string mask_secret_runs(const std::string &text, const std::string &secret, size_t shortest_run = 6);

}  // namespace zq::kernels
