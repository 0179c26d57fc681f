// The one grammar of row conditions: one tokenizer and one recursive-descent
// parser that read a condition text into one tree, and one printer that writes
// a tree back as text. Every checker of conditions (the pandas datasets, the
// Spark datasets, the rules of the data-pattern test), the native mask
// evaluator and every writer of segment rules go through here.
//
// A condition is handed to an evaluator that understands far more than a row
// filter needs (the data library's expression evaluator: attribute access,
// calls, subscripts, the caller's variables; Spark SQL: every function of the
// engine, the JVM reflection ones included). So a condition is read here
// first, against the small language of row filters, in one of two dialects.
//
// The pandas dialect (the data library's `query`/`eval` texts):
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
// The text is read the way the evaluator's own tokenizer reads it: string
// literals with their escapes (a backtick inside a string is a character of
// the string), `quoted names` from backtick to backtick. A quoted name may not
// hold a quote or '#': the evaluator would read those as the start of a string
// or of a comment and find the name's end elsewhere than this parser does.
// The precedence is that of the evaluator (which reads "&" and "|" as "and"
// and "or"), so the tree found here is the one that gets evaluated.
//
// The Spark dialect (the filter texts of Spark SQL):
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
// Keywords are matched without regard to case. A name is ASCII letters,
// digits and underscores not starting with a digit, and not a keyword; the
// words that the SQL parser reads as functions without parentheses
// (current_user, user, session_user, current_date, ...) are refused as bare
// names. A name that is not a column of the frame falls back to such a
// function or to a session variable, so the callers also check every name
// against the frame's columns (spark/frame_queries_support.h). Backticks inside a quoted
// name are written twice. Variable substitutions (${...}) are refused
// anywhere, literals included.
//
// Both dialects: parentheses and the negations nest at most 200 levels deep,
// counted together; deeper texts are refused, so the parser's stack and the
// tree's depth are bounded whatever the text holds. Positions in the reasons
// count characters (code points) from 1.
// Pure C++: no interpreter headers.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zq {
namespace kernels {

enum class Dialect { Pandas, Spark };

// ---------------------------------------------------------------- the tree

enum class NodeKind {
    AnyOf,       // children joined by or
    AllOf,       // children joined by and
    Not,         // "not" / "NOT" / "!" before children[0]
    Invert,      // "~" before children[0] (pandas)
    Sign,        // ops[0] ("-", "+", "~") before children[0] (rules' arithmetic)
    Compare,     // children[0] ops[0] children[1] ops[1] ... (a chain); an op
                 // "in" or "not in" has a List as its right operand
    Arithmetic,  // children joined by ops (rules' arithmetic)
    IsNull,      // Spark: children[0] IS [NOT] NULL (negated)
    Between,     // Spark: children[0] [NOT] BETWEEN children[1] AND children[2]
    Group,       // "(" children[0] ")" as written
    List,        // the literals after in: [a, b] (tuple: (a, b))
    Column,      // value: the name
    Number,      // value: the number as written, its sign included
    Text,        // value: the text the literal stands for
    Constant,    // value: True, False, None (pandas); TRUE, FALSE, NULL (Spark)
};

struct Node {
    NodeKind kind = NodeKind::Constant;
    std::string value;
    std::vector<std::string> ops;
    std::vector<Node> children;
    // byte span in the text read (0, 0 for a node built by a writer)
    size_t begin = 0, end = 0;
    // Text: the quote character; Column: '`' when quoted, 0 when bare
    char quote = 0;
    // Text: every escape of the literal was decoded as the evaluator decodes
    // it (pandas: \\ \' \" \n \r \t; any other escape is kept as written in
    // `value` and makes the value inexact)
    bool exact = true;
    // Text read from a condition: the literal as written (printed as such)
    std::string written;
    // IsNull, Between: the NOT form; List: written between parentheses
    bool negated = false;
    bool tuple = false;
};

// ---------------------------------------------------------------- reading

struct ConditionOptions {
    Dialect dialect = Dialect::Pandas;
    // pandas: a string literal that stands as the left operand of a
    // comparison whose right operand is a literal (or a list after in) names
    // a column, as in the older restricted condition form
    bool legacy_columns = false;
    // pandas: the rule language of the data-pattern test, with arithmetic
    // between operands and tuples of literals after "in"
    bool arithmetic = false;
};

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
    // the tree of `rewritten` (when ok and not empty)
    Node tree;
};

// Reads `text` in the options' dialect. With legacy columns, the rewritten
// text is read again (without the legacy form) before it is returned, so the
// text handed to the evaluator is always one this parser has read.
ConditionCheck read_condition(const std::string &text, const ConditionOptions &options);

// The pandas dialect, with or without the legacy column form.
ConditionCheck check_condition(const std::string &text, bool legacy_columns = false);

// The Spark dialect.
ConditionCheck check_spark_condition(const std::string &text);

// How deep the data library's evaluator descends to evaluate the tree: it
// folds every chain of n operands (joined by and, or, comparisons or
// arithmetic) into n - 1 nested operations, and each parenthesis and prefix
// operator adds a level. A tree deeper than kMaxEvaluationDepth exhausts the
// evaluator's recursion, so the roads that hand a text to the evaluator
// refuse it (the native roads walk any chain flat).
constexpr size_t kMaxEvaluationDepth = 250;
size_t evaluation_depth(const Node &tree);

// ---------------------------------------------------------------- kinds

// What a column holds, as far as comparing it with a literal goes: numbers
// (compared with number literals), text (compared with text literals), truth
// values (compared with True and False, and with numbers, as 1 and 0),
// moments (dates and times, compared with texts that read as moments), or
// anything else (mixed objects), which is compared with whatever the
// evaluator takes. A truth value and a number are of one kind: both data
// libraries read True as 1.
enum class ValueKind { Other, Numbers, Text, Truth, Moments };

// A comparison of a column with a literal of the other kind: a column of
// numbers or truth values with a text, a column of text with a number or a
// truth value. Neither data library orders such values (pandas raises
// TypeError, Spark fails casting the one to the other when the rows are read,
// or reads 'yes' as true); pandas finds no equal pair (it answers False for
// ==, True for !=, and no member for in). A column of moments with any text
// is a clash too: the back ends answer it only where the text reads as a
// moment.
struct KindClash {
    const Node *comparison = nullptr;  // the Compare or Between node
    const Node *column = nullptr;
    const Node *literal = nullptr;     // the Number, Text or True/False (a list item after in)
    std::string op;                    // as read ("BETWEEN" / "NOT BETWEEN" for a Between)
    ValueKind kind = ValueKind::Other;  // the column's kind
    // an order comparison (<, <=, >, >=, BETWEEN): no data library answers it
    bool ordered = false;
};

// Every clash of the tree, in the order of the text: each pair of neighbours
// in a chain of comparisons, each side of a BETWEEN, each item of an in-list.
// `kind_of` gives the kind of a column name read by the tree (it is asked
// only for names compared with a literal); the pointers point into `tree`.
std::vector<KindClash> kind_clashes(const Node &tree, const std::function<ValueKind(const std::string &)> &kind_of);

// The kind of a literal: Numbers for a number, Text for a text, Truth for
// True/False (any case), Other for the rest.
ValueKind literal_kind(const Node &node);

// "numbers" / "text" / "truth values" / "dates and times" / "values": the
// kind in a message's words.
const char *kind_words(ValueKind kind);

// ---------------------------------------------------------------- writing

// Whether a column name can stand between backticks in a pandas condition:
// not empty, and free of backticks, line breaks, NUL, quotes and '#' (the
// evaluator's tokenizer reads the inside of a quoted name as code, so a quote
// would open a string there and '#' a comment), and of the characters that
// the evaluator cannot turn into a part of a name: control characters (the
// tab among them), backslashes, and blanks, invisible format characters and
// separators beyond ASCII (the no-break space, U+200B ...). The checker
// refuses those in names too.
bool is_quotable_name(const std::string &name);

// What keeps a name from being quoted, in words ("a tab", "a backtick", "the
// character U+00A0 (...)"); "" for a quotable name.
std::string unquotable_name_reason(const std::string &name);

// The column name as a Spark SQL quoted identifier: between backticks, each
// backtick inside doubled.
std::string quote_spark_identifier(const std::string &name);

// A string literal that the evaluator's tokenizer reads back as exactly
// `value` (UTF-8; a lone surrogate may stand in its three-byte form):
// backslash, the quote, line breaks, control characters, line and paragraph
// separators and lone surrogates are written as escapes, so the literal holds
// no character that ends a line. std::invalid_argument for bytes that are not
// UTF-8.
std::string quote_text(const std::string &value, char quote = '"');

// Nodes of a rule, as writers build them.
Node column_node(const std::string &name);
Node number_node(const std::string &written);
Node text_node(const std::string &value, char quote = '"');
Node constant_node(const std::string &word);
Node comparison(Node left, const std::string &op, Node right);
Node chain(std::vector<Node> operands, std::vector<std::string> ops);
Node membership(Node subject, std::vector<Node> values, bool negated);
Node list_node(std::vector<Node> values);
Node negation(Node operand);
// "(" inner ")" as written.
Node group_node(Node inner);
// The parts joined by one operator as given (AllOf: "and" or "&"; AnyOf: "or"
// or "|"), kept as they are (no flattening; no parts print as "").
Node joined_node(NodeKind kind, std::vector<Node> parts, const std::string &op);
// The conjunction of the parts (an AllOf part contributes its own parts; a
// single part is itself).
Node all_of(std::vector<Node> parts);

// The tree as a pandas condition: parentheses where the evaluator's
// precedence needs them, names between backticks (a name read bare stays
// bare), texts quoted by quote_text (a literal read from a text as written),
// list items joined by ", ", every binary operator between single blanks
// ("and" / "or", or "&" / "|" where the node holds those).
// std::invalid_argument for a column name that cannot be quoted.
std::string print_condition(const Node &tree);

}  // namespace kernels
}  // namespace zq
