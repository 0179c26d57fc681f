// One comparison clause over a column's buffer: made in the column's own type,
// as the data library's evaluator makes it (integers exactly beyond 2^53,
// float32 columns in float32), NaN false except "!=", and a literal outside
// an integer column's range left to the evaluator.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.h"
#include "kernels/clause_mask.h"

using namespace zq::kernels;

namespace {

template <class T>
NumView view_of(const std::vector<T> &values, NumKind kind) {
    NumView view;
    view.data = values.data();
    view.size = (int64_t)values.size();
    view.kind = kind;
    return view;
}

// The rows the clause selects, as a string of 0 and 1.
template <class T>
std::string selected(const std::vector<T> &values, NumKind kind, ClauseOp op, const std::string &written,
                     bool negated = false) {
    ClauseLiteral literal;
    if (!read_clause_literal(written, literal)) return "unread";
    std::vector<uint8_t> out(values.size(), 9);
    if (!clause_mask(view_of(values, kind), op, literal, negated, nullptr, out.data())) return "declined";
    std::string bits;
    for (uint8_t bit : out) bits += bit ? '1' : '0';
    return bits;
}

}  // namespace

TEST(integers_compare_exactly_beyond_two_to_the_53) {
    const std::vector<int64_t> wide = {9007199254740992LL, 9007199254740993LL, 9007199254740994LL,
                                       std::numeric_limits<int64_t>::min()};
    CHECK(selected(wide, NumKind::I64, ClauseOp::Equal, "9007199254740993") == "0100");
    CHECK(selected(wide, NumKind::I64, ClauseOp::Above, "9007199254740992") == "0110");
    CHECK(selected(wide, NumKind::I64, ClauseOp::AtMost, "-9223372036854775808") == "0001");
    // a float literal compares in double, as the evaluator does
    CHECK(selected(wide, NumKind::I64, ClauseOp::Equal, "9007199254740993.0") == "1100");
    const std::vector<uint64_t> unsigned_wide = {18446744073709551614ULL, 18446744073709551615ULL, 3};
    CHECK(selected(unsigned_wide, NumKind::U64, ClauseOp::Equal, "18446744073709551614") == "100");
    CHECK(selected(unsigned_wide, NumKind::U64, ClauseOp::NotEqual, "+3") == "110");
    // beyond the column's range: left to the evaluator
    CHECK(selected(unsigned_wide, NumKind::U64, ClauseOp::Above, "-1") == "declined");
    CHECK(selected(std::vector<int8_t>{1, 2}, NumKind::I8, ClauseOp::Equal, "300") == "declined");
    CHECK(selected(std::vector<int8_t>{-128, 2}, NumKind::I8, ClauseOp::Equal, "-128") == "10");
    // 2^64 and beyond is no literal of the native road
    ClauseLiteral literal;
    CHECK(!read_clause_literal("18446744073709551616", literal));
    CHECK(read_clause_literal("18446744073709551615", literal) && literal.whole && literal.magnitude == UINT64_MAX);
    CHECK(read_clause_literal("1e-05", literal) && !literal.whole && literal.number == 1e-05);
    CHECK(!read_clause_literal("1x", literal) && !read_clause_literal("-", literal) && !read_clause_literal("", literal));
}

TEST(float32_columns_compare_in_float32) {
    const std::vector<float> values = {0.1f, 0.2f, 0.5f, std::nanf(""), std::numeric_limits<float>::infinity()};
    CHECK(selected(values, NumKind::F32, ClauseOp::Equal, "0.1") == "10000");
    CHECK(selected(values, NumKind::F32, ClauseOp::NotEqual, "0.2") == "10111");
    CHECK(selected(values, NumKind::F32, ClauseOp::AtMost, "0.2") == "11000");
    CHECK(selected(values, NumKind::F32, ClauseOp::Above, "0.3") == "00101");
    CHECK(selected(values, NumKind::F32, ClauseOp::Equal, "0.1", true) == "01111");
    // a literal beyond the largest float32 rounds to infinity, as a cast does
    CHECK(selected(values, NumKind::F32, ClauseOp::Equal, "1e300") == "00001");
    CHECK(selected(values, NumKind::F32, ClauseOp::Below, "3.4028235e38") == "11100");
    const std::vector<double> doubles = {0.1, (double)0.1f};
    CHECK(selected(doubles, NumKind::F64, ClauseOp::Equal, "0.1") == "10");
}

TEST(truth_values_compare_as_zero_and_one) {
    const bool flags[] = {true, false};
    NumView view;
    view.data = flags;
    view.size = 2;
    view.kind = NumKind::Bool;
    std::vector<uint8_t> out(2);
    CHECK(clause_mask(view, ClauseOp::Equal, whole_literal(1), false, nullptr, out.data()) && out[0] && !out[1]);
    CHECK(clause_mask(view, ClauseOp::Above, float_literal(0.5), false, nullptr, out.data()) && out[0] && !out[1]);
    CHECK(!clause_mask(view, ClauseOp::Equal, whole_literal(2), false, nullptr, out.data()));
}

TEST(a_parent_mask_narrows_the_rows_in_place) {
    const std::vector<int32_t> values = {1, 2, 3, 4};
    std::vector<uint8_t> mask = {1, 1, 0, 1};
    CHECK(clause_mask(view_of(values, NumKind::I32), ClauseOp::AtLeast, whole_literal(2), false, mask.data(),
                      mask.data()));
    CHECK(mask == std::vector<uint8_t>({0, 1, 0, 1}));
    CHECK(selected_rows(mask.data(), 4) == 2);
}
