#include "kernels/secret_runs.h"

#include <vector>

namespace zq::kernels {

std::string mask_secret_runs(const std::string &text, const std::string &secret, size_t shortest_run) {
    if (shortest_run == 0) shortest_run = 1;
    if (secret.size() < shortest_run || text.size() < shortest_run) return text;
    // common[j + 1]: the length of the longest common run ending at the
    // current text byte and at secret byte j (the previous text byte's row
    // is read right to left, so one row serves).
    std::vector<size_t> common(secret.size() + 1, 0);
    std::vector<bool> masked(text.size(), false);
    for (size_t at = 0; at < text.size(); ++at) {
        size_t longest = 0;
        for (size_t j = secret.size(); j > 0; --j) {
            common[j] = text[at] == secret[j - 1] ? common[j - 1] + 1 : 0;
            if (common[j] > longest) longest = common[j];
        }
        if (longest >= shortest_run)
            for (size_t back = 0; back < longest; ++back) masked[at - back] = true;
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
