// The masking of a secret's runs: the whole secret, its halves apart, runs
// from its middle, runs just under the shortest length, overlapping and
// touching runs, text with nothing of it; the secret in another case or
// spaced out; separator gaps just under and over the longest allowed.
#include <cstdio>
#include <string>

#include "check.h"
#include "kernels/secret_runs.h"

using zq::kernels::mask_secret_runs;

namespace {

struct RunCase {
    const char *text;
    const char *masked;
};

void check_cases(const std::string &key, std::initializer_list<RunCase> cases) {
    for (const RunCase &c : cases) {
        std::string got = mask_secret_runs(c.text, key);
        if (got != c.masked) {
            std::fprintf(stderr, "  %s -> %s (expected %s)\n", c.text, got.c_str(), c.masked);
            CHECK(got == c.masked);
        }
    }
}

}  // namespace

TEST(secret_runs_whole_split_and_partial) {
    const std::string key = "sk-loopback-secret-0123456789";
    CHECK(mask_secret_runs("key " + key + ".", key) == "key ***.");
    check_cases(key, {
        {"a sk-loopback-sec and ret-0123456789 b", "a *** and *** b"},
        {"middle: back-secret-01 end", "middle: *** end"},
        // five characters of it are not a run to mask; six are
        {"sk-lo then 01234", "sk-lo then 01234"},
        {"x23456y", "x23456y"},
        {"x234567y", "x***y"},
        // separators at a run's ends stay
        {"x-234567-y", "x-***-y"},
        {"nothing of it here", "nothing of it here"},
        {"", ""},
    });
    // two runs that touch are one mask
    CHECK(mask_secret_runs(key + key, key) == "***");
    CHECK(mask_secret_runs(key + " " + key, key) == "*** ***");
    CHECK(mask_secret_runs("short key", "abc") == "short key");
}

TEST(secret_runs_in_another_case_or_spaced_out) {
    const std::string key = "sk-LoopBack-Secret-0123456789";
    check_cases(key, {
        // lower-cased or upper-cased by the service
        {"Incorrect API key provided: sk-loopback-secret-0123456789.", "Incorrect API key provided: ***."},
        {"KEY SK-LOOPBACK-SECRET-0123456789", "KEY ***"},
        // its characters spaced out, or listed one by one
        {"got s k - l o o p b a c k - s e c r e t", "got ***"},
        {"['L', 'o', 'o', 'p', 'B', 'a']", "['***']"},
        {"sk_loop.back/secret", "***"},
        // four separators between two characters still join them; five break the run
        {"0123 - 456789", "***"},
        {"012 -- 345", "***"},
        {"012  --  345", "012  --  345"},
        // a byte of another character breaks a run
        {"012\xc3\xa9" "345", "012\xc3\xa9" "345"},
    });
}

TEST(secret_runs_ignore_the_secrets_separators) {
    // a key's own dashes and dots are not characters of a run: a key of
    // four letters and digits masks runs of four (the shortest given)
    CHECK(zq::kernels::secret_characters("ab-12.x") == 5);
    CHECK(mask_secret_runs("the k-e-y ab12 shown", "a-b-1-2", 4) == "the k-e-y *** shown");
    CHECK(mask_secret_runs("ab1", "a-b-1", 4) == "ab1");
}
