/*
 * Evaluates one comparison clause, a column of numbers against a literal, into a mask of one byte
 * per row. A literal is held as a double and, when it is a whole number, also as an exact sign and
 * magnitude, so integer columns are compared without rounding. clause_mask first asks comparable
 * whether the literal fits the column's kind, then picks the type to compare in and hands over to
 * fill_typed, which turns the operator into a template argument for the loop in fill. That order
 * matters, because whole_value converts without a range check of its own. A parent mask narrows
 * the result, so clauses can be chained.
 */
#include "kernels/clause_mask.h"

#include "kernels/num_dispatch.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

namespace zq {
namespace kernels {

// Matches the whole symbol, so "<" is never taken for the start of "<=". `op` is left as it was
// when the symbol is unknown.
bool clause_op_of(std::string_view symbol, ClauseOp &op) {
    static constexpr std::pair<std::string_view, ClauseOp> kOperators[] = {
        {"==", ClauseOp::Equal}, {"!=", ClauseOp::NotEqual}, {"<=", ClauseOp::AtMost},
        {">", ClauseOp::Above},  {"<", ClauseOp::Below},     {">=", ClauseOp::AtLeast}};
    for (const auto &[written, known] : kOperators)
        if (symbol == written) {
            op = known;
            return true;
        }
    return false;
}

// For a clause with its literal on the left: 5 < x is the same as x > 5, so Below becomes Above.
// This swaps sides and does not negate.
ClauseOp mirrored(ClauseOp op) {
    switch (op) {
        case ClauseOp::AtMost: return ClauseOp::AtLeast;
        case ClauseOp::AtLeast: return ClauseOp::AtMost;
        case ClauseOp::Above: return ClauseOp::Below;
        case ClauseOp::Below: return ClauseOp::Above;
        default: return op;  // == and != read the same from either side
    }
}

namespace {

// Values read as `T` and compared as `Compared` with the literal (already of
// that type).
template <class T, class Compared, ClauseOp Op>
void fill(const NumView &values, Compared literal, bool negated, const uint8_t *parent, uint8_t *out) {
    const T *data = static_cast<const T *>(values.data);
    // The stride counts elements, not bytes, as it indexes a typed pointer.
    const int64_t stride = values.stride;
    for (int64_t i = 0; i < values.size; ++i) {
        const Compared value = static_cast<Compared>(data[i * stride]);
        bool holds;
        if constexpr (Op == ClauseOp::Equal) holds = value == literal;
        else if constexpr (Op == ClauseOp::NotEqual) holds = value != literal;
        else if constexpr (Op == ClauseOp::AtMost) holds = value <= literal;
        else if constexpr (Op == ClauseOp::Above) holds = value > literal;
        else if constexpr (Op == ClauseOp::Below) holds = value < literal;
        else holds = value >= literal;
        // Flips the result when `negated` is set. This is not the same as using the opposite
        // operator: for a NaN, value <= 5 is false, so its negation selects the row, while value >
        // 5 would not.
        holds = holds != negated;
        // A null parent lets each row through; otherwise a row needs a nonzero parent byte.
        // parent[i] is read before out[i] is written, so one buffer can serve as both.
        out[i] = (parent == nullptr || parent[i]) && holds;
    }
}

template <class T, class Compared>
void fill_typed(const NumView &values, ClauseOp op, Compared literal, bool negated, const uint8_t *parent,
                uint8_t *out) {
    // Chooses the operator once per call, so that the loop in fill does not test it for each
    // value.
    switch (op) {
        case ClauseOp::Equal: fill<T, Compared, ClauseOp::Equal>(values, literal, negated, parent, out); break;
        case ClauseOp::NotEqual: fill<T, Compared, ClauseOp::NotEqual>(values, literal, negated, parent, out); break;
        case ClauseOp::AtMost: fill<T, Compared, ClauseOp::AtMost>(values, literal, negated, parent, out); break;
        case ClauseOp::Above: fill<T, Compared, ClauseOp::Above>(values, literal, negated, parent, out); break;
        case ClauseOp::Below: fill<T, Compared, ClauseOp::Below>(values, literal, negated, parent, out); break;
        case ClauseOp::AtLeast: fill<T, Compared, ClauseOp::AtLeast>(values, literal, negated, parent, out); break;
    }
}

// A double rounded to the nearest float32 as the hardware rounds it, with
// the values beyond the largest float going to the infinities (a plain cast
// of those is undefined).
float to_float32(double value) {
    // NaN and the infinities convert as they are, and so does anything within the float range.
    if (!std::isfinite(value) || std::fabs(value) <= (double)FLT_MAX) return static_cast<float>(value);
    // half a unit in the last place above the largest float rounds to it
    // (ties go to the even neighbour, the infinity)
    const double halfway = (double)FLT_MAX + std::ldexp(1.0, 103);
    // 3.4028235e38 lies just above FLT_MAX but below halfway, so it becomes FLT_MAX; 1e39 becomes
    // infinity. The sign is put back on return.
    const float rounded = std::fabs(value) < halfway ? FLT_MAX : std::numeric_limits<float>::infinity();
    return value < 0 ? -rounded : rounded;
}

// Whether the whole literal lies within the values of integer type T.
template <class T>
bool within(const ClauseLiteral &literal) {
    // A signed type reaches one further below zero than above: for int8_t, -128 has magnitude 128,
    // which is allowed as 127 + 1, while +128 is refused. An unsigned type takes no negative
    // literal.
    if (literal.negative) {
        if constexpr (std::is_unsigned_v<T>) return false;
        else return literal.magnitude <= (uint64_t)std::numeric_limits<T>::max() + 1;
    }
    return literal.magnitude <= (uint64_t)std::numeric_limits<T>::max();
}

// The whole literal as a value of integer type T (within its range).
template <class T>
T whole_value(const ClauseLiteral &literal) {
    // Call only after within<T> has accepted the literal. For int8_t and -128 the steps below are
    // 0 - 127 - 1, so +128, which the type cannot hold, is never formed. A negative literal has a
    // magnitude of at least 1, so magnitude - 1 does not wrap.
    if (!literal.negative) return static_cast<T>(literal.magnitude);
    // -magnitude in two's complement, without overflow for the smallest value
    return static_cast<T>(static_cast<T>(0) - static_cast<T>(literal.magnitude - 1) - static_cast<T>(1));
}

}  // namespace

bool read_clause_literal(const std::string &written, ClauseLiteral &literal) {
    if (written.empty()) return false;
    size_t digits = 0;
    bool negative = false;
    if (written[0] == '-' || written[0] == '+') {
        negative = written[0] == '-';
        digits = 1;
    }
    if (digits >= written.size()) return false;
    // Only plain digits after an optional sign count as whole. "1e3" and "5.0" are read as
    // doubles, though their values are whole.
    const bool whole = written.find_first_not_of("0123456789", digits) == std::string::npos;
    char *end = nullptr;
    const double number = std::strtod(written.c_str(), &end);
    // strtod must consume the entire text, so "12abc" is refused.
    if (end != written.c_str() + written.size()) return false;
    literal = ClauseLiteral();
    literal.number = number;
    if (!whole) return true;
    uint64_t magnitude = 0;
    for (size_t i = digits; i < written.size(); ++i) {
        const uint64_t digit = (uint64_t)(written[i] - '0');
        // Tests before multiplying, so the magnitude cannot wrap. With 1844674407370955161 read so
        // far, a next digit of 5 gives exactly the largest uint64_t and passes, while 6 is
        // refused.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    literal.whole = true;
    literal.magnitude = magnitude;
    // "-0" is stored as plain zero, so unsigned and truth-value columns accept it.
    literal.negative = negative && magnitude != 0;
    return true;
}

ClauseLiteral float_literal(double value) {
    ClauseLiteral literal;
    literal.number = value;
    return literal;
}

ClauseLiteral whole_literal(int64_t value) {
    ClauseLiteral literal;
    literal.whole = true;
    literal.number = (double)value;
    literal.negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63
    // has no positive int64_t.
    literal.magnitude = value < 0 ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
    return literal;
}

bool comparable(NumKind kind, const ClauseLiteral &literal) {
    // Float columns, and literals that are not whole, are compared in floating point, so no range
    // applies to them.
    if (!literal.whole || kind == NumKind::F32 || kind == NumKind::F64) return true;
    if (kind == NumKind::Bool) return !literal.negative && literal.magnitude <= 1;
    return dispatch_kind(kind, [&](auto sample) {
        using T = decltype(sample);
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) return within<T>(literal);
        else return true;
    });
}

bool clause_mask(const NumView &values, ClauseOp op, const ClauseLiteral &literal, bool negated, const uint8_t *parent,
                 uint8_t *out) {
    // On false nothing has been written to `out`.
    if (!comparable(values.kind, literal)) return false;
    dispatch_kind(values.kind, [&](auto sample) {
        using T = decltype(sample);
        if constexpr (std::is_same_v<T, float>) {
            // The literal is rounded to float32 like the stored values, so a column value stored
            // from 0.1 equals the literal 0.1; compared as doubles the two would differ.
            fill_typed<T, float>(values, op, to_float32(literal.number), negated, parent, out);
        } else if constexpr (std::is_same_v<T, double>) {
            fill_typed<T, double>(values, op, literal.number, negated, parent, out);
        } else if constexpr (std::is_same_v<T, bool>) {
            // truth values compare as 0 and 1
            if (literal.whole) fill_typed<T, uint8_t>(values, op, (uint8_t)literal.magnitude, negated, parent, out);
            else fill_typed<T, double>(values, op, literal.number, negated, parent, out);
        } else {
            // Comparing in T keeps large integers apart: 9007199254740993 and 9007199254740992 are
            // the same number once converted to double.
            if (literal.whole) fill_typed<T, T>(values, op, whole_value<T>(literal), negated, parent, out);
            else fill_typed<T, double>(values, op, literal.number, negated, parent, out);
        }
        return 0;
    });
    return true;
}

void clause_mask(const NumView &values, ClauseOp op, double literal, bool negated, const uint8_t *parent, uint8_t *out) {
    // The result can be dropped because float_literal makes a literal that is not whole, which
    // comparable accepts for each kind.
    clause_mask(values, op, float_literal(literal), negated, parent, out);
}

int64_t selected_rows(const uint8_t *mask, int64_t rows) {
    int64_t selected = 0;
    // Adds 1 for any nonzero byte, whatever its value.
    for (int64_t i = 0; i < rows; ++i) selected += mask[i] != 0;
    return selected;
}

}  // namespace kernels
}  // namespace zq
