// Segment conditions of the pandas datasets: every path that evaluates a
// condition text goes through these functions, which check the text against
// the row-filter language (kernels/condition_grammar.h) before the data
// library's evaluator sees it, and evaluate it in one vectorised pass.
//
// The evaluator is always handed a plain `str` built from the checked text,
// never the caller's object: a `str` subclass could answer the evaluator's own
// calls (splitlines, strip ...) with a text the checker never saw.
#pragma once

#include "core/datasets/condition_text_support.h"
#include "host/host.h"
#include "kernels/condition_grammar.h"

#include <string>
#include <vector>

namespace zq {
namespace conditions {

// The condition as a plain `str` after the check. A non-text raises
// TypeError, a text outside the row-filter language ValueError naming what is
// not allowed.
nb::str checked_condition(nb::handle condition);

// The row mask of `condition` on `frame`: a boolean Series over the frame's
// index, computed by the frame's eval. A blank condition selects every row; a
// result that is one truth value is given to every row. A name that is not a
// column of the frame, a result that is not made of truth values, or a result
// that does not have one entry for each row of the frame raises ValueError.
nb::object eval_mask(nb::handle frame, nb::handle condition);

// The condition grammar's reading of a condition text (the pandas dialect,
// without the legacy column form), with the interpreter's lock released:
// read once, the reading goes to the native road (clause_masks::native_mask)
// and, when that road does not answer, to the evaluator (eval_checked_mask).
kernels::ConditionCheck read_condition(const std::string &text);

// eval_mask of the plain text `plain` whose reading is `verdict`
// (read_condition of the same text): the same refusals, the same mask.
nb::object eval_checked_mask(nb::handle frame, nb::handle plain, const kernels::ConditionCheck &verdict);

// The rows of `frame` where `condition` holds (eval_mask, then the rows).
nb::object query_rows(nb::handle frame, nb::handle condition);

// NumPy boolean array, one entry per row of `df`. Accepts the row-filter
// language and, besides, the older form in which a column name is written in
// double quotes on the left of a comparison ("age" > 30). The result equals,
// row for row, eval_mask of the same pandas-form condition (missing truth
// values count as false).
nb::object query_eval(nb::handle df, nb::handle condition);

// The condition grammar's reading of a condition text in query_eval's form
// (the pandas dialect with the older quoted-column form), with the
// interpreter's lock released. A text without a quoted column name reads
// exactly as through read_condition.
kernels::ConditionCheck read_legacy_condition(const std::string &text);

// query_eval of the plain text `plain` whose reading is `verdict`
// (read_legacy_condition of the same text): the same refusals, the same mask.
nb::object legacy_checked_mask(nb::handle df, nb::handle plain, const kernels::ConditionCheck &verdict);

// Whether a reading of read_legacy_condition accepted `text` in the older
// form with quoted column names (what is_legacy_text tells of the text).
bool reads_legacy_form(const kernels::ConditionCheck &verdict, const std::string &text);

// Whether the text uses the older form with quoted column names.
bool is_legacy_text(nb::handle condition);

// ValueError when the checked tree is deeper than the data library's
// evaluator can descend (kernels::evaluation_depth): a long chain the native
// road does not answer gets a clear refusal, not the evaluator's recursion
// error. `plain` is the condition, for the message.
void require_evaluable_depth(nb::handle plain, const kernels::Node &tree);

// The evaluator reads a quoted name as the Python name its cleaning makes of
// it (spaces as underscores, signs as words, a prefix before any name that is
// not an identifier), and `inf` / `Inf` as infinity. For the `names` of a
// checked condition that are columns of `frame`: ValueError naming the column
// when the evaluator would read another value than that column (a name it
// reads as infinity, one that does not turn into a Python name, one that
// another column of the frame turns into too, such as `30 days` and
// `30_days`). `plain` is the condition, for the message. The cleaned names
// of the frame's columns are kept per column index (the few read last), so a
// frame's later conditions do not clean them again.
void require_readable_names(nb::handle frame, nb::handle plain, const std::vector<std::string> &names);

// The evaluator normalises every name it reads (Unicode NFKC, as the
// interpreter does for identifiers), so a column whose name changes under
// that normalisation is not found, or another column is read in its place.
// For the `names` of a checked condition that are columns of `frame`: the
// extra resolvers (to pass to eval/query as `resolvers=(mapping,)`) that bind
// each normalised name to the column written; empty when no name changes. A
// name that normalises onto another column of the frame, or two names that
// normalise onto one, raise ValueError (`plain` is the condition, for the
// message).
nb::dict normalised_name_resolvers(nb::handle frame, nb::handle plain, const std::vector<std::string> &names);

}  // namespace conditions
}  // namespace zq
