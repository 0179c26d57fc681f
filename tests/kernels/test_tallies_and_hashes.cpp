// Small kernels with exact answers: the class tally of a column, the
// conditional share table, the column-product search, and the sixteen-lane
// MD5 against the standard test vectors and messages of every block count.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "kernels/combinations.h"
#include "kernels/crosstab.h"
#include "kernels/md5_lanes.h"
#include "kernels/type_tally.h"

using namespace zq::kernels;

// Key 7 at index 3 is skipped, leaving 7, 7, 3, 9, 3. So the total is 5, the classes come in order
// of first appearance, and three keys (3, 9, 3) differ from the first.
TEST(type_tally_counts_classes_in_order_and_skips_missing_values) {
    const std::vector<std::uintptr_t> keys{7, 7, 3, 7, 9, 3};
    const std::vector<std::uint8_t> skip{0, 0, 0, 1, 0, 0};
    const TypeTally tally = tally_keys(keys.data(), skip.data(), keys.size());
    CHECK(tally.total == 5);
    CHECK((tally.distinct == std::vector<std::uintptr_t>{7, 3, 9}));
    CHECK((tally.counts == std::vector<std::int64_t>{2, 2, 1}));
    CHECK(tally.differing_from_first == 3);
    bool tied = false;
    // The result is an index into distinct, not a key: 7 and 3 both count 2, and the tie goes to
    // the earlier one, at index 0.
    CHECK(dominant_key(tally, tied) == 0);
    CHECK(tied);
    // With no keys the skip pointer may be null, and -1 says there is no dominant class.
    const TypeTally empty = tally_keys(keys.data(), nullptr, 0);
    CHECK(dominant_key(empty, tied) == -1);
}

TEST(conditional_table_divides_each_cell_share_by_its_marginal_and_refuses_bad_positions) {
    // rows: (target, feature) = (0,0) (0,0) (1,0) (1,1)
    const std::vector<int64_t> target{0, 0, 1, 1}, feature{0, 0, 0, 1};
    // Shares of the three feature values among the four rows: 3/4, 1/4 and none.
    const std::vector<double> marginal{0.75, 0.25, 0.0};
    std::vector<double> out(6);
    // The output is row-major, two targets by three features, so out[3 * target + feature] is a
    // cell. Cell (0,0) holds 2 of 4 rows, giving 0.5 / 0.75.
    CHECK(conditional_table(target.data(), feature.data(), 4, 2, 3, marginal.data(), 4.0, out.data()));
    CHECK_NEAR(out[0], (2.0 / 4) / 0.75, 1e-15);
    CHECK_NEAR(out[1], 0.0, 1e-15);
    CHECK(std::isnan(out[2]));  // zero count over a zero marginal
    CHECK_NEAR(out[3], (1.0 / 4) / 0.75, 1e-15);
    CHECK_NEAR(out[4], (1.0 / 4) / 0.25, 1e-15);
    // Target 2 lies outside 0..1 for two targets, so the call must return false.
    const std::vector<int64_t> outside{0, 0, 2, 1};
    CHECK(!conditional_table(outside.data(), feature.data(), 4, 2, 3, marginal.data(), 4.0, out.data()));
}

TEST(column_products_near_the_row_count_in_visiting_order) {
    // distinct counts 10, 5, 2: 10 alone and 5 * 2 match 10 rows exactly
    const std::vector<int64_t> counts{10, 5, 2};
    const ProductMatches matches = match_column_products(counts.data(), 3, 2, 1.0, 10);
    CHECK((matches.sizes == std::vector<int32_t>{1, 2}));
    // Positions of all matches lie end to end and sizes cuts them apart: the first match takes
    // {0}, the second {1, 2}.
    CHECK((matches.positions == std::vector<int32_t>{0, 1, 2}));
    CHECK(matches.similarity.size() == 2 && matches.similarity[0] == 1.0 && matches.similarity[1] == 1.0);
    // a looser margin admits 5 * 2 * ... within 10%: 11 rows against 10 and 10
    const ProductMatches loose = match_column_products(counts.data(), 3, 1, 0.9, 11);
    // At most one column per product here, so only the count 10 can come near 11 rows.
    CHECK((loose.sizes == std::vector<int32_t>{1}));
    // The gap of 1 is divided by the product 10, not by the 11 rows, which gives 0.9, right at the
    // margin.
    if (!loose.similarity.empty()) CHECK_NEAR(loose.similarity[0], 1.0 - 1.0 / 10.0, 1e-12);
    // products beyond int64 do not wrap into a match
    const std::vector<int64_t> huge{INT64_C(4000000000), INT64_C(4000000000), INT64_C(4000000000)};
    // Two of these counts already multiply to 1.6e19, above the int64 maximum of about 9.2e18.
    CHECK(match_column_products(huge.data(), 3, 3, 1.0, 16).sizes.empty());
}

namespace {

// MD5 writes each state word low byte first, so a word 0xd98c1dd4 prints as d41d8cd9.
std::string hex_digest(const uint32_t state[4]) {
    std::string text;
    char part[3];
    for (int word = 0; word < 4; ++word)
        for (int byte = 0; byte < 4; ++byte) {
            std::snprintf(part, sizeof part, "%02x", (unsigned)((state[word] >> (8 * byte)) & 0xff));
            text += part;
        }
    return text;
}

}  // namespace

TEST(md5_lanes_give_the_standard_digests_for_messages_of_different_lengths) {
    if (!md5_lanes_available()) return;  // the scalar road serves these processors
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Owns the bytes that blocks points into, so it must stay unchanged until md5_lanes returns.
    std::vector<std::vector<unsigned char>> messages(kMd5Lanes);
    const unsigned char *blocks[kMd5Lanes];
    size_t block_counts[kMd5Lanes];
    // The vectors repeat across the lanes, so one call mixes messages of one block with those of
    // 62 and 80 bytes, which need two. A lane that ends early must keep its digest while others go
    // on.
    for (size_t lane = 0; lane < kMd5Lanes; ++lane) {
        const std::string &text = vectors[lane % vectors.size()].first;
        messages[lane].assign(text.begin(), text.end());
        // MD5 padding adds at most 64 bytes plus an 8-byte length, hence 72. Resizing may move the
        // buffer, so it comes before the pointer is taken.
        messages[lane].resize(text.size() + 72);
        const size_t padded = text.size() + md5_pad(messages[lane].data() + text.size(), text.size());
        CHECK(padded % 64 == 0);
        blocks[lane] = messages[lane].data();
        block_counts[lane] = padded / 64;
    }
    uint32_t state[kMd5Lanes][4];
    md5_lanes(blocks, block_counts, state);
    for (size_t lane = 0; lane < kMd5Lanes; ++lane) CHECK(hex_digest(state[lane]) == vectors[lane % vectors.size()].second);
}
