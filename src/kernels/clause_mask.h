// The row mask of one comparison clause ("value <op> literal", optionally
// negated) over a numeric buffer, combined with a parent mask: the native road
// of segment conditions built clause by clause.
//
// The comparison is made as the data library's evaluator makes it, in the
// column's own type: an integer literal against an integer column exactly
// (no rounding through double beyond 2^53), any literal against a float32
// column in float32 (the literal rounded to float32 first), a float literal
// against an integer column and anything against a float64 column in double.
// Pure C++: no interpreter headers.
#pragma once

#include "kernels/num_view.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zq {
namespace kernels {

enum class ClauseOp { Equal, NotEqual, AtMost, Above, Below, AtLeast };

// The operator a condition writes as `symbol` ("==", "!=", "<=", ">", "<",
// ">="); false for any other text.
bool clause_op_of(std::string_view symbol, ClauseOp &op);

// The operator read from the other side: `a < b` is `b > a`.
ClauseOp mirrored(ClauseOp op);

// The literal of a clause as the evaluator holds it: a whole number (an
// integer literal, True or False) or a float.
struct ClauseLiteral {
    bool whole = false;
    double number = 0.0;     // the value as a double (a whole number rounded to the nearest)
    bool negative = false;   // whole: below zero
    uint64_t magnitude = 0;  // whole: the absolute value
};

// The literal of a decimal number as written in a condition ("12", "-3",
// "+0.5", "1e-05", ".5"): an integer when it has no point and no exponent.
// False for any other text, and for an integer of 2^64 or more in magnitude
// (which no native column holds).
bool read_clause_literal(const std::string &written, ClauseLiteral &literal);

// A float literal of the given value; a whole literal of the given value.
ClauseLiteral float_literal(double value);
ClauseLiteral whole_literal(int64_t value);

// Whether the literal can be compared natively with values of `kind`: a whole
// literal within the range of an integer (or boolean) kind, any literal for
// the float kinds, a float literal for every kind. (An integer beyond the
// column's range is left to the evaluator, whose engines treat it
// differently.)
bool comparable(NumKind kind, const ClauseLiteral &literal);

// out[i] = parent[i] && (negated != (values[i] <op> literal)), compared as
// described above (NaN compares false, except "!=" which is true). `parent`
// may be null (every row). False, with `out` untouched, when the literal is
// not comparable with the values' kind.
bool clause_mask(const NumView &values, ClauseOp op, const ClauseLiteral &literal, bool negated, const uint8_t *parent,
                 uint8_t *out);

// The clause with a float literal (always comparable).
void clause_mask(const NumView &values, ClauseOp op, double literal, bool negated, const uint8_t *parent, uint8_t *out);

// The number of rows a mask selects (entries that are not zero).
int64_t selected_rows(const uint8_t *mask, int64_t rows);

}  // namespace kernels
}  // namespace zq
