// The row mask of one comparison clause ("value <op> literal", optionally
// negated) over a numeric buffer, combined with a parent mask: the native road
// of segment conditions built clause by clause.
// Pure C++: no interpreter headers.
#pragma once

#include "kernels/histogram.h"

#include <cstdint>

namespace zq {
namespace kernels {

enum class ClauseOp { Equal, NotEqual, AtMost, Above, Below, AtLeast };

// out[i] = parent[i] && (negated != (values[i] <op> literal)), comparisons made
// as the interpreter's between the item and a float (NaN compares false,
// except "!=" which is true). `parent` may be null (every row).
void clause_mask(const NumView &values, ClauseOp op, double literal, bool negated, const uint8_t *parent, uint8_t *out);

// The number of rows a mask selects (entries that are not zero).
int64_t selected_rows(const uint8_t *mask, int64_t rows);

}  // namespace kernels
}  // namespace zq
