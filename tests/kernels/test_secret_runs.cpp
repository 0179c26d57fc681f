// The masking of a secret's runs: the whole secret, its halves apart, runs
// from its middle, runs just under the shortest length, overlapping and
// touching runs, and text with nothing of it.
#include <string>

#include "check.h"
#include "kernels/secret_runs.h"

using zq::kernels::mask_secret_runs;

TEST(secret_runs_whole_split_and_partial) {
    const std::string key = "sk-loopback-secret-0123456789";
    CHECK(mask_secret_runs("key " + key + ".", key) == "key ***.");
    CHECK(mask_secret_runs("a sk-loopback-sec and ret-0123456789 b", key) == "a *** and *** b");
    CHECK(mask_secret_runs("middle: back-secret-01 end", key) == "middle: *** end");
    // five bytes of it are not a run to mask; six are
    CHECK(mask_secret_runs("sk-lo then 01234", key) == "sk-lo then 01234");
    CHECK(mask_secret_runs("x23456y", key) == "x23456y");
    CHECK(mask_secret_runs("x234567y", key) == "x***y");
    // two runs that touch are one mask
    CHECK(mask_secret_runs(key + key, key) == "***");
    CHECK(mask_secret_runs("nothing of it here", key) == "nothing of it here");
    CHECK(mask_secret_runs("", key).empty());
    CHECK(mask_secret_runs("short key", "abc") == "short key");
}
