// Segment conditions as every back end takes them: the text of a condition,
// read once and handed on as a plain `str`. Each back end checks the text
// against its own dialect of the row-filter language (kernels/condition_grammar.h)
// before its data library sees it: the pandas datasets in
// core/datasets/pandas/condition_eval_support.h, the Spark datasets in spark/frame_queries_support.h.
#pragma once

#include "host/host.h"

#include <string>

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

}  // namespace conditions
}  // namespace zq
