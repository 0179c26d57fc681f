// Checker of the row conditions handed to the Spark back end.
//
// A Spark data frame's filter reads any SQL expression, which can call any
// function of the engine, the JVM reflection ones included. Every condition
// and mask is parsed here first, against the small language of row filters:
//
//   condition  := or_expr
//   or_expr    := and_expr ("OR" and_expr)*
//   and_expr   := not_expr ("AND" not_expr)*
//   not_expr   := "NOT" not_expr | "!" not_expr | predicate
//   predicate  := operand [ cmp operand
//                         | ["NOT"] "IN" "(" literal ("," literal)* ")"
//                         | "IS" ["NOT"] "NULL"
//                         | ["NOT"] "BETWEEN" operand "AND" operand ]
//   cmp        := "=" | "==" | "!=" | "<>" | "<" | "<=" | ">" | ">=" | "<=>"
//   operand    := name | `quoted name` | literal | "(" or_expr ")"
//   literal    := number | "-" number | "+" number | 'text' | "text"
//               | "TRUE" | "FALSE" | "NULL"
//
// Keywords are matched without regard to case. A name is letters, digits and
// underscores not starting with a digit, and not a keyword; the words that
// the SQL parser reads as functions without parentheses (current_user, user,
// session_user, current_date, current_timestamp ...) are refused as bare
// names. A name that is not a column of the frame falls back to such a
// function or to a session variable, so the callers also check every name
// against the frame's columns (spark/support.h). A name followed
// by "(" is a function call and is refused, as are dotted names, arithmetic,
// comments and every other construct. Backticks inside a quoted name are
// written twice. Parentheses and NOT nest at most 200 levels deep.
// Pure C++: no interpreter headers.
#pragma once

#include <string>
#include <vector>

namespace zq {
namespace kernels {

struct SparkConditionCheck {
    bool ok = false;
    // the condition holds only blanks
    bool empty = false;
    // why the condition is refused (a sentence fragment)
    std::string error;
    // the column names that the condition reads, in order of appearance
    std::vector<std::string> names;
};

SparkConditionCheck check_spark_condition(const std::string &text);

// The column name as a Spark SQL quoted identifier: between backticks, each
// backtick inside doubled.
std::string quote_spark_identifier(const std::string &name);

}  // namespace kernels
}  // namespace zq
