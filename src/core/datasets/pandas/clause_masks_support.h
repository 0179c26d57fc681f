// The native road of segment conditions on pandas frames. The segment trees
// build a condition clause by clause: a node's condition, " and ", one more
// comparison ("`column` op literal", optionally after "not "). Such a text is
// answered without the data library's evaluator: the text is read once by the
// condition grammar (kernels/condition_grammar.h), and its conjunction walked
// as one flat list: the clauses at its end that the native road reads are
// and-ed, one comparison over a column's buffer each (GIL released), into the
// mask of the clauses before them (a mask the caller keeps for that prefix,
// or the caller's evaluation of it). However long the chain, nothing is read
// twice and nothing recurses. The result equals the evaluator's row for row;
// every other text is left to it.
#pragma once

#include "host/host.h"

#include <functional>

namespace zq {
namespace clause_masks {

// The positional mask (a NumPy bool array) of `prefix`, or an invalid object
// when the caller has none to offer.
using PrefixMask = std::function<nb::object(nb::handle prefix)>;

// The positional mask of `condition` over the rows of `frame` when the text
// ends in clauses of the trees' form on columns the native road reads; an
// invalid object otherwise (the caller evaluates the text itself).
// `stored_mask`, when given, gives a mask the caller already keeps for the
// text without its last clause (and computes nothing). `prefix_mask` gives
// the mask of a prefix by any means: it is asked for the text without its
// last clause when none is kept (by the outer call only, so a caller that
// keeps what it computes has it for the next clause, and the call it makes
// back here reads its run flat), and for the clauses before the run of
// clauses the native road reads. The calls never nest more than twice.
nb::object native_mask(nb::handle frame, nb::handle condition, const PrefixMask &prefix_mask,
                       const PrefixMask &stored_mask = PrefixMask());

}  // namespace clause_masks
}  // namespace zq
