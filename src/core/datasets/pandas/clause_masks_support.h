// The native road of segment conditions on pandas frames: a comparison
// clause ("`column` op literal", optionally after "not") over a column's
// buffer (kernels/clause_mask.h, GIL released), and-ed into the mask of the
// rows it narrows. The result equals the data library's evaluator row for
// row; every clause this road does not read is left to it.
//
// Two ways in:
// - clause_mask: a clause given as a condition tree (kernels::Node) and the
//   parent's mask; the segment trees hand a child they built this way, for
//   its count, its segment data and the columns of the prediction cache
//   (dataset_state_support.h: child_count, child_segment_data,
//   child_cache_column), and no text is read.
// - native_mask: a condition text and its reading by the condition grammar
//   (kernels/condition_grammar.h), which the caller made once and hands on
//   to the evaluator when this road does not answer; the conjunction is
//   walked as one flat list:
//   the clauses at its end that the native road reads are and-ed into the
//   mask of the clauses before them (a mask the caller keeps for that prefix,
//   or the caller's evaluation of it). However long the chain, nothing is
//   read twice and nothing recurses. The text is a caller's: a user's, a
//   user's hook's, or a tree's where it has only the text to give (a node's
//   own condition, a child whose parent has no kept mask, the rows a metric
//   other than a built-in accuracy reads, a bias dataset's segment data).
#pragma once

#include "host/host.h"
#include "kernels/condition_grammar.h"

#include <functional>

namespace zq {
namespace clause_masks {

// The positional mask (a NumPy bool array) of `prefix`, or an invalid object
// when the caller has none to offer.
using PrefixMask = std::function<nb::object(nb::handle prefix)>;

// The positional mask (a NumPy bool array) of `clause` and-ed into `parent`
// (a bool array over the frame's rows, or an invalid handle: every row), when
// the clause has the trees' form ("`column` op literal" with ==, !=, <= or >,
// optionally negated) on a column the native road reads; an invalid object
// otherwise (the caller evaluates the condition itself).
nb::object clause_mask(nb::handle frame, const kernels::Node &clause, nb::handle parent);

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
// `verdict` is the condition grammar's reading of the text (a plain str),
// which a caller that falls back to the evaluator hands on to it.
nb::object native_mask(nb::handle frame, nb::handle condition, const kernels::ConditionCheck &verdict,
                       const PrefixMask &prefix_mask, const PrefixMask &stored_mask = PrefixMask());

}  // namespace clause_masks
}  // namespace zq
