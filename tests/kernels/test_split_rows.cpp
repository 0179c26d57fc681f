// The rows of a split's children from a parent's flags and one prepared
// column, against a direct reading of each row, and the bins of a sample
// split over blocks against the library's one-by-one rule.
#include "check.h"
#include "kernels/split_rows.h"
#include "kernels/split_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

using namespace zq::kernels;

namespace {

// Holds a plain bool array because std::vector<bool> has no bool pointer to pass on. The elements
// start uninitialised, so whatever fills them has to write every row, including those outside the
// parent, before the checks read them.
struct Flags {
    std::unique_ptr<bool[]> data;
    explicit Flags(size_t rows) : data(new bool[rows]) {}
};

}  // namespace

// Three rounds: no missing value, about one in seven missing, and a single one in a large sample.
// Each runs a categorical and a numeric test, compares the flags with a row-by-row reading, then
// repeats the split from a list of the parent's rows.
TEST(split_sides_and_the_opposite_child_keep_missing_values_out_of_both_numeric_children) {
    std::mt19937 random(7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // a small sample, and one the passes read in parts over the threads (its
    // one missing value, in the last part, is what a part's figures must carry)
    for (int with_missing = 0; with_missing < 3; ++with_missing) {
        const size_t rows = with_missing == 2 ? 200003 : 5000;
        std::vector<double> values(rows);
        std::vector<int32_t> codes(rows);
        Flags parent(rows);
        for (size_t row = 0; row < rows; ++row) {
            // Values are quarters from 0 to 9.75, so the bound 4.25 is hit exactly by some rows
            // and `<=` is told apart from `<`.
            values[row] = with_missing == 1 && random() % 7 == 0 ? nan : (double)(random() % 40) / 4.0;
            codes[row] = (int32_t)(random() % 5);
            parent.data[row] = random() % 3 != 0;
        }
        // The row is forced into the parent because a NaN outside it would not affect the split,
        // and opposite_exact would then rightly stay true.
        if (with_missing == 2) values[rows - 3] = nan, parent.data[rows - 3] = true;
        for (int numeric = 0; numeric < 2; ++numeric) {
            SplitTest test;
            if (numeric) {
                test.values = values.data(), test.bound = 4.25, test.at_most = true;
            } else {
                test.codes = codes.data(), test.code = 2, test.equal = true;
            }
            Flags passing(rows), failing(rows), opposite(rows);
            const SplitSides sides = split_flags(parent.data.get(), rows, test, passing.data.get(), failing.data.get());
            SplitTest reversed = test;
            // Both directions are flipped, though only the one belonging to the column in use
            // matters: `<= 4.25` becomes `> 4.25`, and `== 2` becomes `!= 2`.
            reversed.at_most = !test.at_most, reversed.equal = !test.equal;
            child_flags(parent.data.get(), rows, reversed, opposite.data.get());
            int64_t passed = 0, failed = 0;
            bool same_opposite = true;
            for (size_t row = 0; row < rows; ++row) {
                const bool in = parent.data[row];
                // For NaN both `pass` and `other` are false. Such a parent row therefore lands in
                // the failing flags, which take everything that did not pass, but not in the
                // opposite child; this is the one way the two can differ.
                const bool pass = numeric ? values[row] <= 4.25 : codes[row] == 2;
                const bool other = numeric ? values[row] > 4.25 : codes[row] != 2;
                CHECK(passing.data[row] == (in && pass));
                CHECK(failing.data[row] == (in && !pass));
                CHECK(opposite.data[row] == (in && other));
                passed += in && pass, failed += in && !pass;
                same_opposite = same_opposite && opposite.data[row] == failing.data[row];
            }
            CHECK(sides.passing == passed && sides.failing == failed);
            // read over the parent's listed rows alone, into cleared flags: the same
            std::vector<int64_t> listed;
            for (size_t row = 0; row < rows; ++row)
                if (parent.data[row]) listed.push_back((int64_t)row);
            // The flags have to start at zero since the listed functions are given only the
            // parent's rows; a row off the list keeps whatever it held before.
            std::vector<char> listed_passing(rows, 0), listed_failing(rows, 0), listed_opposite(rows, 0);
            const SplitSides listed_sides =
                split_listed_flags(listed.data(), (int64_t)listed.size(), test, reinterpret_cast<bool *>(listed_passing.data()),
                                   reinterpret_cast<bool *>(listed_failing.data()));
            listed_child_flags(listed.data(), (int64_t)listed.size(), reversed, reinterpret_cast<bool *>(listed_opposite.data()));
            CHECK(listed_sides.passing == sides.passing && listed_sides.failing == sides.failing &&
                  listed_sides.opposite_exact == sides.opposite_exact);
            for (size_t row = 0; row < rows; ++row)
                CHECK((listed_passing[row] != 0) == passing.data[row] && (listed_failing[row] != 0) == failing.data[row] &&
                      (listed_opposite[row] != 0) == opposite.data[row]);
            // the others are the opposite child exactly where no parent's value is NaN
            CHECK(sides.opposite_exact == same_opposite);
            // Codes here are 0 to 4 with none missing, so only the numeric test in the two rounds
            // with NaN loses exactness.
            CHECK(sides.opposite_exact == !(numeric && with_missing));
        }
    }
}

// The sizes cover empty input, for which all three checks hold, and lengths on both sides of 64.
// Each exception is tried at the start, middle and end.
TEST(flags_all_set_and_codes_all_present_see_a_single_exception_anywhere) {
    for (size_t rows : {0, 1, 63, 64, 65, 1000}) {
        std::vector<uint8_t> flags(rows, 1);
        std::vector<int32_t> codes(rows, 3);
        std::vector<double> values(rows, 1e15);
        CHECK(all_flags_set(flags.data(), (int64_t)rows));
        CHECK(codes_all_present(codes.data(), rows));
        CHECK(finite_values_below(values.data(), rows, 9007199254740992.0));
        for (size_t at : {size_t(0), rows / 2, rows - 1}) {
            // For zero rows, rows - 1 wraps to the largest size_t, so the loop has to stop before
            // anything is indexed.
            if (rows == 0) break;
            // A value of exactly minus the limit must fail, so the comparison is strict and looks
            // at the magnitude.
            flags[at] = 0, codes[at] = -1, values[at] = -9007199254740992.0;
            CHECK(!all_flags_set(flags.data(), (int64_t)rows));
            CHECK(!codes_all_present(codes.data(), rows));
            CHECK(!finite_values_below(values.data(), rows, 9007199254740992.0));
            // The flag and code are restored so that the next position is again the only
            // exception. Infinity stays in place: the limit applies to finite values alone, so it
            // doesn't make the check fail.
            flags[at] = 1, codes[at] = 3, values[at] = std::numeric_limits<double>::infinity();
            CHECK(finite_values_below(values.data(), rows, 9007199254740992.0));
        }
    }
}

TEST(bins_over_blocks_equal_the_one_by_one_rule) {
    std::mt19937 random(11);
    const std::vector<double> edges{-1.0, -0.25, 0.0, 0.5, 2.0};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values(200000);
    for (double &value : values) {
        const int kind = (int)(random() % 10);
        // One value in ten is NaN, one in ten sits exactly on an edge, and the rest spread from
        // about -3.33 to 3.33, past both outer edges.
        value = kind == 0 ? nan : kind == 1 ? edges[random() % edges.size()] : ((double)(random() % 2000) - 1000) / 300.0;
    }
    const std::vector<int32_t> ids = bin_ids(values.data(), (int64_t)values.size(), edges);
    for (size_t row = 0; row < values.size(); ++row) {
        const double value = values[row];
        int32_t expected = -1;
        // Bins include their lower edge: -0.25 has its upper bound at index 2, giving bin 1. The
        // last edge is closed as well; for 2.0 the same formula would give 5 - 1 = 4, past the
        // last bin, so it is put in bin 5 - 2 = 3. NaN and values outside the edges keep -1.
        if (!std::isnan(value) && value >= edges.front() && value <= edges.back())
            expected = value == edges.back()
                           ? (int32_t)edges.size() - 2
                           : (int32_t)(std::upper_bound(edges.begin(), edges.end(), value) - edges.begin()) - 1;
        CHECK(ids[row] == expected);
    }
    // A single edge encloses no bin, so every row gets -1.
    CHECK(bin_ids(values.data(), (int64_t)values.size(), {1.0}) == std::vector<int32_t>(values.size(), -1));
}
