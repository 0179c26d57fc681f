// Segment conditions as every back end takes them: the text of a condition,
// read once and handed on as a plain `str`. Each back end checks the text
// against its own dialect of the row-filter language (kernels/condition_grammar.h)
// before its data library sees it: the pandas datasets in
// core/datasets/pandas/condition_eval_support.h, the Spark datasets in spark/frame_queries_support.h.
#pragma once

#include "host/host.h"
#include "kernels/condition_grammar.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {
namespace conditions {

// The condition as UTF-8 text. A non-text raises TypeError; a text that
// cannot be encoded (a lone surrogate) raises ValueError.
std::string condition_text(nb::handle condition);

// A plain `str` equal to the condition's text (the caller's object may be a
// `str` subclass): the form in which a condition is kept and evaluated.
nb::str plain_condition(nb::handle condition);

// Whether the condition holds only blanks (after the type test).
bool is_blank(nb::handle condition);

// ValueError for the first order comparison of the tree (<, <=, >, >=,
// BETWEEN) between a column and a literal of the other kind (a column of
// numbers and a text, a column of text and a number), which no data library
// answers: the same words on every back end, naming the column, its kind and
// the literal. `plain` is the condition, for the message; `kind_of` gives the
// kind of a column the condition names; `answered` tells the clashes that the
// back end's data library answers all the same (it reads a text literal that
// holds a number as that number), which are not refused. The clashes of the
// tree (the equalities and memberships among them) are returned. A column of
// dates and times is compared only with texts: a number or a truth value is
// refused in any comparison but a membership (which no value passes), and a
// text that reads as no moment in any order comparison.
std::vector<kernels::KindClash> require_comparable_kinds(
    nb::handle plain, const kernels::Node &tree, const std::function<kernels::ValueKind(const std::string &)> &kind_of,
    const std::function<bool(const kernels::KindClash &)> &answered);

// The moment pandas reads in `text` (as it reads the texts compared with a
// column of dates and times), in the ISO form Spark reads too
// ("2020-01-05 00:00:00.000000"); nothing for a text that reads as no moment
// or as a missing one ('NaT', '').
std::optional<std::string> moment_of_text(const std::string &text);

}  // namespace conditions
}  // namespace zq
