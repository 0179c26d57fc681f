// The texts of a series' values as the data library prints them, against the
// library's own output for the same values (written down here), and the
// integer codes of the protected-attribute inference.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.h"
#include "kernels/key_inference.h"
#include "kernels/series_text.h"

using namespace zq::kernels;

namespace {

bool prints(const std::vector<double> &values, int digits, int64_t max_width, const std::vector<std::string> &expected) {
    return float_series_texts(values.data(), 1, values.size(), digits, max_width) == expected;
}

}  // namespace

TEST(float_texts_trim_zeros_alike_and_switch_to_exponents) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    CHECK(prints({1.5, -2.0, nan, 0.0}, 6, 50, {" 1.5", "-2.0", " NaN", " 0.0"}));
    CHECK(prints({-0.0, 0.5}, 6, 50, {"-0.0", " 0.5"}));
    CHECK(prints({1e12, 1.0, -0.0}, 6, 50, {" 1.000000e+12", " 1.000000e+00", "-0.000000e+00"}));
    CHECK(prints({5e-7, 0.25, inf}, 6, 50, {" 5.000000e-07", " 2.500000e-01", "          inf"}));
    CHECK(prints({2.345, 10.0}, 2, 50, {"  2.35", " 10.00"}));
    CHECK(prints({1.0, 2.0}, 0, 50, {" 1", " 2"}));
    CHECK(prints({123456.789, 1.0}, 6, 6, {" 12...", " 1.000"}));
    // a large value alone keeps the fixed notation while the texts stay short
    CHECK(prints({2e6, 1.0}, 6, 50, {" 2000000.0", "       1.0"}));
    // the strided layout of a row of a column-major block
    const double block[6] = {1.25, 0.0, 2.5, 0.0, -3.0, 0.0};
    CHECK(float_series_texts(block, 2, 3, 6, -1) == std::vector<std::string>({" 1.25", " 2.50", "-3.00"}));
    const int64_t integers[3] = {1, -25, 300};
    CHECK(integer_series_texts(integers, 1, 3, 50) == std::vector<std::string>({"   1", " -25", " 300"}));
}

TEST(integer_codes_number_values_ascending_or_by_first_appearance) {
    for (int64_t scale : {int64_t(1), int64_t(1) << 40}) {  // a table by value, and a hash table
        const std::vector<int64_t> values = {7 * scale, -3 * scale, 7 * scale, 9 * scale, -3 * scale};
        std::vector<int64_t> codes(values.size()), distinct;
        integer_codes(values.data(), 1, values.size(), false, codes.data(), distinct);
        CHECK(codes == std::vector<int64_t>({0, 1, 0, 2, 1}));
        CHECK(distinct == std::vector<int64_t>({7 * scale, -3 * scale, 9 * scale}));
        integer_codes(values.data(), 1, values.size(), true, codes.data(), distinct);
        CHECK(codes == std::vector<int64_t>({1, 0, 1, 2, 0}));
        CHECK(distinct == std::vector<int64_t>({-3 * scale, 7 * scale, 9 * scale}));
    }
    const int64_t extremes[3] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 0};
    std::vector<int64_t> codes(3), distinct;
    integer_codes(extremes, 1, 3, true, codes.data(), distinct);
    CHECK(codes == std::vector<int64_t>({2, 0, 1}));
    integer_codes(extremes, 1, 0, true, codes.data(), distinct);
    CHECK(distinct.empty());
}
