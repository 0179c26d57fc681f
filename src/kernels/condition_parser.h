// Checker of segment condition texts.
//
// A segment condition is evaluated by the data library's expression evaluator,
// which understands far more than a row filter needs (attribute access, calls,
// subscripts, references to the caller's variables). Before any condition is
// handed over, it is parsed here against the small language of row filters:
//
//   condition  := or_expr
//   or_expr    := and_expr (("or" | "|") and_expr)*
//   and_expr   := not_expr (("and" | "&") not_expr)*
//   not_expr   := "not" not_expr | comparison
//   comparison := unary (("==" | "!=" | "<" | "<=" | ">" | ">=") unary)*
//               | unary ("in" | "not" "in") list
//   unary      := "~" unary | operand
//   operand    := name | `quoted name` | literal | "(" or_expr ")"
//   literal    := number | "-" number | "+" number | string
//               | True | False | None | inf | Inf
//   list       := "[" [literal ("," literal)* [","]] "]"
//
// The rules of the data-pattern test (ConditionOptions::arithmetic) also take
// arithmetic between operands and tuples after "in":
//
//   unary      := ("~" | "-" | "+") unary | operand (arith unary)*
//   arith      := "+" | "-" | "*" | "/" | "//" | "%" | "**" | "^"
//   list       := "[" ... "]" | "(" [literal ("," literal)* [","]] ")"
//
// The text is read once, by one tokenizer, the way the evaluator's own
// tokenizer reads it: string literals with their escapes (a backtick inside a
// string is a character of the string), `quoted names` from backtick to
// backtick. A quoted name may not hold a quote or '#': the evaluator would
// read those as the start of a string or of a comment and find the name's end
// elsewhere than this checker does.
//
// Parentheses, "not" and "~" nest at most 200 levels deep, counted together;
// deeper texts are refused. Positions in the reasons count characters (code
// points) from 1.
//
// The precedence is that of the evaluator (which reads "&" and "|" as "and"
// and "or"), so the structure found here is the one that gets evaluated.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zq {
namespace kernels {

struct ConditionCheck {
    bool ok = false;
    // the condition holds only blanks
    bool empty = false;
    // why the condition is refused (a sentence fragment, without the text)
    std::string error;
    // with legacy_columns: the text in which every quoted column name of the
    // legacy form ("age" > 30) is written as `age`; otherwise the input text
    std::string rewritten;
    // the column names that the condition reads, in order of appearance
    std::vector<std::string> names;
};

struct ConditionOptions {
    // a string literal that stands as the left operand of a comparison whose
    // right operand is a literal (or a list after in) names a column, as in
    // the older restricted condition form
    bool legacy_columns = false;
    // the rule language of the data-pattern test: arithmetic between
    // operands, tuples of literals after "in"
    bool arithmetic = false;
};

// Parses `text`. With legacy columns, the rewritten text is parsed again
// (without the legacy form) before it is returned, so the text handed to the
// evaluator is always one this checker has read.
ConditionCheck check_condition(const std::string &text, const ConditionOptions &options);

// Whether a column name can stand between backticks in a condition: not
// empty, and free of backticks, line breaks, NUL, quotes and '#' (the
// evaluator's tokenizer reads the inside of a quoted name as code, so a quote
// would open a string there and '#' a comment). Writers of conditions and the
// checker share this rule.
bool is_quotable_name(const std::string &name);
ConditionCheck check_condition(const std::string &text, bool legacy_columns);

}  // namespace kernels
}  // namespace zq
