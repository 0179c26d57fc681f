// Segment conditions of the pandas datasets: every path that evaluates a
// condition text goes through these functions, which check the text against
// the row-filter language (kernels/condition_parser.h) before the data
// library's evaluator sees it, and evaluate it in one vectorised pass.
#pragma once

#include "host/host.h"

#include <string>

namespace zq {
namespace conditions {

// The condition as text after the check. A non-text raises TypeError, a text
// outside the row-filter language ValueError naming what is not allowed.
std::string checked(nb::handle condition);

// Whether the condition holds only blanks (after the type test).
bool is_blank(nb::handle condition);

// The row mask of `condition` on `frame`: a boolean Series over the frame's
// index, computed by the frame's eval. A blank condition selects every row; a
// result that is one truth value is given to every row; a result that is not
// made of truth values raises ValueError.
nb::object eval_mask(nb::handle frame, nb::handle condition);

// The rows of `frame` where `condition` holds (pandas query, checked first).
nb::object query_rows(nb::handle frame, nb::handle condition);

// NumPy boolean array, one entry per row of `df`. Accepts the row-filter
// language and, besides, the older form in which a column name is written in
// double quotes on the left of a comparison ("age" > 30). The result equals,
// row for row, eval_mask of the same pandas-form condition (missing truth
// values count as false).
nb::object query_eval(nb::handle df, nb::handle condition);

}  // namespace conditions
}  // namespace zq
