// The native road of segment conditions on pandas frames. The segment trees
// build a condition clause by clause: a node's condition, " and ", one more
// comparison ("`column` op literal", optionally after "not "). Such a text is
// answered without the data library's evaluator: the mask of the text before
// the last clause (taken from the caller's evaluated conditions) and-ed with
// one comparison over the column's buffer, with the GIL released. The text is
// read by the condition grammar (kernels/condition_grammar.h), so the clause
// and the prefix are the ones the evaluator reads. The result equals the
// evaluator's row for row; every other text is left to it.
#pragma once

#include "host/host.h"

#include <functional>

namespace zq {
namespace clause_masks {

// The positional mask (a NumPy bool array) of `prefix`, or an invalid object
// when the caller has none to offer.
using PrefixMask = std::function<nb::object(nb::handle prefix)>;

// The positional mask of `condition` over the rows of `frame` when the text is
// a prefix and one clause of the trees' form on a column the native road
// reads; an invalid object otherwise (the caller evaluates the text itself).
nb::object native_mask(nb::handle frame, nb::handle condition, const PrefixMask &prefix_mask);

}  // namespace clause_masks
}  // namespace zq
