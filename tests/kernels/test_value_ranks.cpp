// The ranks of few distinct numbers against sorting the pooled values and
// searching each one in their distinct values.
#include "check.h"
#include "kernels/value_ranks.h"

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

using namespace zq::kernels;

namespace {

// numpy.searchsorted(numpy.unique(pooled), pooled), written out
std::vector<int32_t> sorted_ranks(const std::vector<double> &pooled, int64_t &count) {
    std::vector<double> distinct = pooled;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    count = (int64_t)distinct.size();
    std::vector<int32_t> ranks;
    for (double value : pooled)
        ranks.push_back((int32_t)(std::lower_bound(distinct.begin(), distinct.end(), value) - distinct.begin()));
    return ranks;
}

}  // namespace

TEST(distinct_value_ranks_equal_the_ranks_among_the_sorted_distinct_values) {
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937 random(3);
    struct Case {
        size_t first_rows, second_rows;
        int distinct;  // values drawn from this many levels, with both zeros and the infinities among them
    };
    // rows over several parts of the pass, a sample without rows, exactly the most distinct values
    for (const Case &c : {Case{10, 7, 5}, Case{200000, 90000, 40}, Case{0, 1000, 3}, Case{70000, 0, 1024}}) {
        std::vector<double> levels = {0.0, -0.0, inf, -inf, -1.5, 2.25};
        while ((int)levels.size() < c.distinct + 1) levels.push_back((double)levels.size() * 0.37 - 50.0);
        std::uniform_int_distribution<size_t> pick(0, levels.size() - 1);
        std::vector<double> first(c.first_rows), second(c.second_rows);
        for (double &value : first) value = levels[pick(random)];
        for (double &value : second) value = levels[pick(random)];
        std::vector<double> pooled = first;
        pooled.insert(pooled.end(), second.begin(), second.end());
        int64_t expected_count = 0;
        const std::vector<int32_t> expected = sorted_ranks(pooled, expected_count);
        std::vector<int32_t> first_codes(first.size(), -7), second_codes(second.size(), -7);
        int64_t count = -1;
        CHECK(distinct_value_ranks(first.data(), (int64_t)first.size(), second.data(), (int64_t)second.size(), 1024,
                                   first_codes.data(), second_codes.data(), count));
        CHECK(count == expected_count);
        std::vector<int32_t> codes = first_codes;
        codes.insert(codes.end(), second_codes.begin(), second_codes.end());
        CHECK(codes == expected);
    }
}

TEST(distinct_value_ranks_refuse_more_than_the_most_distinct_values_writing_nothing) {
    // one value too many, in one part or in every part
    for (size_t rows : {size_t(1025), size_t(300000)}) {
        std::vector<double> first(rows), second(3, 0.5);
        for (size_t row = 0; row < rows; ++row) first[row] = (double)(row % 1025);
        std::vector<int32_t> first_codes(rows, -7), second_codes(3, -7);
        int64_t count = -1;
        CHECK(!distinct_value_ranks(first.data(), (int64_t)rows, second.data(), 3, 1024, first_codes.data(),
                                    second_codes.data(), count));
        CHECK(std::all_of(first_codes.begin(), first_codes.end(), [](int32_t code) { return code == -7; }));
        CHECK(count == -1);
    }
    // 600 values in each part of the rows, 1,200 over both parts; and
    // 1,024 values with one more in the second sample alone
    std::vector<double> parts(131072), none;
    for (size_t row = 0; row < parts.size(); ++row) parts[row] = (double)(row % 600 + (row < 65536 ? 0 : 600));
    std::vector<int32_t> part_codes(parts.size());
    int64_t parts_count = 0;
    CHECK(!distinct_value_ranks(parts.data(), (int64_t)parts.size(), none.data(), 0, 1024, part_codes.data(), nullptr,
                                parts_count));
    std::vector<double> first(2048), second = {5000.0};
    for (size_t row = 0; row < first.size(); ++row) first[row] = (double)(row % 1024);
    std::vector<int32_t> first_codes(first.size()), second_codes(1);
    int64_t count = 0;
    CHECK(!distinct_value_ranks(first.data(), (int64_t)first.size(), second.data(), 1, 1024, first_codes.data(),
                                second_codes.data(), count));
}
