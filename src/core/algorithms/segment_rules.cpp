// Segment rules shared by the segment trees over pandas frames and over
// datasets (see segment_rules.h).
#include "core/algorithms/segment_rules.h"

#include "kernels/condition_grammar.h"

#include "core/algorithms/tree_support.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace zq::trees {

namespace {

// Cuts `rule` at every match of `is_separator` outside double-quoted literals
// (a backslash escapes the next character there) and backticked names.
// `separator_length` returns the length of a separator starting at a position, 0 if none.
std::vector<std::string> split_outside_quotes(const std::string &rule,
                                              const std::function<size_t(const std::string &, size_t)> &separator_length) {
    // Cuts in one left-to-right pass over the bytes. A separator at the very start, or two in a
    // row, leaves an empty piece rather than being skipped, so callers must cope with empty
    // strings.
    std::vector<std::string> pieces;
    std::string current;
    // At most one of the two flags is set at a time. Inside a literal a backtick is plain text,
    // and inside a name a double quote is, so neither can open the other there.
    bool in_literal = false, in_name = false;
    for (size_t i = 0; i < rule.size();) {
        char character = rule[i];
        if (in_literal) {
            current += character;
            // The backslash and the character after it are copied as a pair, so an escaped double
            // quote does not end the literal. A backslash that ends the rule has no partner and is
            // copied alone.
            if (character == '\\' && i + 1 < rule.size()) {
                current += rule[i + 1];
                i += 2;
                continue;
            }
            if (character == '"') in_literal = false;
            ++i;
            continue;
        }
        if (in_name) {
            current += character;
            if (character == '`') in_name = false;
            ++i;
            continue;
        }
        // Asked only outside literals and names, which is what keeps an "and" or a blank within a
        // quoted value from cutting it. Length 0 falls through to copying the character, so the
        // loop advances either way.
        size_t length = separator_length(rule, i);
        if (length > 0) {
            pieces.push_back(current);
            current.clear();
            i += length;
            continue;
        }
        if (character == '"') in_literal = true;
        if (character == '`') in_name = true;
        current += character;
        ++i;
    }
    // The last piece is added even when empty, so the result has at least one element: an empty
    // rule gives one empty piece.
    pieces.push_back(current);
    return pieces;
}

bool is_space(char character) { return character == ' ' || (character >= '\t' && character <= '\r'); }

// The length takes in the blanks on both sides of the word: at the first blank of " and " it is 5.
// Only the lowercase word matches.
size_t and_separator(const std::string &rule, size_t at) {
    size_t i = at;
    while (i < rule.size() && is_space(rule[i])) ++i;
    // After trailing blanks i can equal rule.size(). compare accepts that position and sees an
    // empty string there, so the answer is 0 and not an exception.
    if (rule.compare(i, 3, "and") != 0) return 0;
    i += 3;
    while (i < rule.size() && is_space(rule[i])) ++i;
    return i - at;
}

// A whole run of blanks is one separator, so two blanks between tokens do not produce an empty
// token.
size_t space_separator(const std::string &rule, size_t at) {
    size_t i = at;
    while (i < rule.size() && is_space(rule[i])) ++i;
    return i - at;
}

// For a text of blanks only, first reaches last, the second loop stops at once and the result is
// empty.
std::string stripped(const std::string &value) {
    size_t first = 0, last = value.size();
    while (first < last && is_space(value[first])) ++first;
    while (last > first && is_space(value[last - 1])) --last;
    return value.substr(first, last - first);
}

// The sorted literals between brackets.
std::string list_text(std::vector<std::string> items) {
    // The order is that of the texts, not of numbers: 10 comes before 9. The vector is the
    // function's own copy, so the caller's order stays as it was.
    std::sort(items.begin(), items.end());
    return literal_list(items);
}

std::string float_text(double value) { return str_of(nb::float_(value)); }

// The token still carries its backticks, so each label is turned into text and wrapped in
// backticks before the comparison.
bool names_column(nb::handle names, const std::string &token) {
    for (nb::handle name : names)
        if ("`" + format_of(name) + "`" == token) return true;
    return false;
}

std::string categorical_condition(nb::handle cat_sets_object, const std::string &column,
                                  const std::vector<std::vector<std::string>> &statements) {
    // The first equality in rule order decides the result, and the column's exclusions are then
    // not looked at.
    for (const auto &statement : statements)
        if (stripped(statement[0]) == column && statement[1] == "==") return column + " == " + statement[2];
    // Repeated exclusions are kept once, because the size of this list is compared with the number
    // of remaining categories below.
    std::vector<std::string> excluded;
    for (const auto &statement : statements)
        if (statement[0] == column && statement[1] == "!=" &&
            std::find(excluded.begin(), excluded.end(), statement[2]) == excluded.end())
            excluded.push_back(statement[2]);
    if (excluded.empty()) return "";  // no categorical clause on this column
    std::string condition = excluded.size() > 1 ? "not " + column + " in " + list_text(excluded)
                                                : column + " != " + excluded[0];
    // The column is held with its backticks, while the keys of cat_sets are plain labels.
    std::string name = column;
    name.erase(std::remove(name.begin(), name.end(), '`'), name.end());
    nb::dict cat_sets = nb::borrow<nb::dict>(cat_sets_object);
    nb::str name_text = text(name);
    nb::object key = nb::none();
    // A key matches by its text or by its own value, so a label that is not a string is found too.
    // When none matches, the condition built from the exclusions is returned.
    for (auto [candidate, values] : cat_sets)
        if (py_eq(nb::str(candidate), name_text) || py_eq(candidate, name_text)) { key = nb::borrow(candidate); break; }
    if (!key.is_none()) {
        std::vector<std::string> remaining;
        for (nb::handle value : cat_sets[key]) {
            // Categories and exclusions are matched as texts: a category counts as excluded only
            // if its text equals the literal exactly as the rule writes it, quotes included.
            std::string shown = str_of(value);
            if (std::find(excluded.begin(), excluded.end(), shown) == excluded.end() &&
                std::find(remaining.begin(), remaining.end(), shown) == remaining.end())
                remaining.push_back(shown);
        }
        if (remaining.size() == 1) return column + " == " + remaining[0];
        // The shorter list is written. Of five categories with three excluded, two remain and the
        // "in" form is used; of four with two excluded, 2 < 2 fails and the "not in" form stays.
        // With every category excluded the list is "[]".
        if (remaining.size() < excluded.size()) return column + " in " + list_text(remaining);
    }
    return condition;
}

// Keeps the tightest bounds, the smallest "<=" and the largest ">". Clauses > 1, <= 9, > 3 and <=
// 7 on one column leave 3 as the lower and 7 as the upper bound.
std::string continuous_condition(const std::string &column, const std::vector<std::vector<std::string>> &statements) {
    // Separate flags tell whether a bound was seen, so that 0 or an infinity can be a real bound.
    bool has_upper = false, has_lower = false;
    double upper = 0, lower = 0;
    for (const auto &statement : statements) {
        if (statement[0] != column) continue;
        if (statement[1] != "<=" && statement[1] != ">") continue;
        // Python's float reads the literal, and its exception for a text that is no number passes
        // on to the caller.
        double bound = nb::cast<double>(imp("builtins.float")(text(statement[2])));
        if (statement[1] == "<=") {
            if (!has_upper || bound < upper) upper = bound;
            has_upper = true;
        } else {
            if (!has_lower || bound > lower) lower = bound;
            has_lower = true;
        }
    }
    // The lower bound stays exclusive and the upper one inclusive, as in the ">" and "<=" clauses
    // they come from.
    if (has_upper && has_lower) return float_text(lower) + " < " + column + " <= " + float_text(upper);
    if (has_upper) return column + " <= " + float_text(upper);
    if (has_lower) return column + " > " + float_text(lower);
    return "";
}


}  // namespace

std::string simplified_rule(const std::string &rule, nb::handle categorical, nb::handle continuous,
                            nb::handle cat_sets) {
    if (rule.empty()) return "";
    std::vector<std::vector<std::string>> statements;
    std::vector<std::string> columns;
    for (const std::string &clause : split_outside_quotes(rule, and_separator)) {
        // Each statement is read as column, operator and value, and is padded with empty strings
        // to three tokens so that indexes 0 to 2 exist for every clause. Tokens after the third
        // are not used.
        std::vector<std::string> tokens = split_outside_quotes(stripped(clause), space_separator);
        while (tokens.size() < 3) tokens.emplace_back();
        statements.push_back(tokens);
        if (std::find(columns.begin(), columns.end(), tokens[0]) == columns.end()) columns.push_back(tokens[0]);
    }
    std::sort(columns.begin(), columns.end());
    std::string result;
    // Skipping empty conditions here keeps a stray " and " out of the result when a column yields
    // nothing.
    auto append = [&](const std::string &condition) {
        if (condition.empty()) return;
        result = result.empty() ? condition : result + " and " + condition;
    };
    for (const std::string &column : columns) {
        // A column named in neither list adds no condition and so drops out of the simplified
        // rule; one named in both can add two.
        if (names_column(categorical, column)) append(categorical_condition(cat_sets, column, statements));
        if (names_column(continuous, column)) append(continuous_condition(column, statements));
    }
    return result;
}

// ---------------------------------------------------------------- rule writing

bool is_rule_name(nb::handle column) {
    if (!nb::isinstance<nb::str>(column)) column = nb::str(column);
    return kernels::is_quotable_name(utf8(column));
}

// The name is checked before it is quoted, since a backtick has no escape in a rule:
// split_outside_quotes would end the name at it. A label that is not a string is written by its
// str form.
std::string rule_name(nb::handle column) {
    nb::object name = nb::isinstance<nb::str>(column) ? nb::borrow(column) : nb::object(nb::str(column));
    if (!is_rule_name(name))
        raise_value_error("The column name " + zq::repr(name) +
                          " holds a backtick, a quote, a '#' or a line break, which a segment rule cannot quote.");
    return "`" + utf8(name) + "`";
}

// For a list or an array pandas.isna answers with an array, whose truth value may be ambiguous.
// Only a single boolean answer is therefore tested, and such containers count as not missing.
bool is_missing_value(nb::handle value) {
    if (value.is_none()) return true;
    if (nb::isinstance<nb::str>(value)) return false;
    nb::object missing = imp("pandas.isna")(value);
    return (nb::isinstance<nb::bool_>(missing) || zq::isinstance(missing, imp("numpy.bool_"))) && truthy(missing);
}

// The value must be a Python str; for anything else the length call fails and its Python error is
// thrown. Only the quote character in use is escaped, so an apostrophe stays as it is between
// double quotes.
std::string text_literal(nb::handle value, char quote) {
    static const char digits[] = "0123456789abcdef";
    std::string literal(1, quote);
    Py_ssize_t length = PyUnicode_GetLength(value.ptr());
    if (length < 0) throw nb::python_error();
    // Writes the digits from the highest four bits down: width 2 shifts by 4 and then 0, so 0x7f
    // becomes \x7f. Surrogates go through here because they have no valid UTF-8 bytes.
    auto hex = [&](Py_UCS4 character, int width) {
        literal += width == 2 ? "\\x" : "\\u";
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) literal += digits[(character >> shift) & 0xF];
    };
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 character = PyUnicode_ReadChar(value.ptr(), i);
        if (character == '\\') literal += "\\\\";
        else if (character == (Py_UCS4)(unsigned char)quote) literal += std::string("\\") + quote;
        else if (character == '\n') literal += "\\n";
        else if (character == '\r') literal += "\\r";
        else if (character == '\t') literal += "\\t";
        else if (character < 0x20 || (character >= 0x7f && character <= 0x9f)) hex(character, 2);
        else if (character == 0x2028 || character == 0x2029 || (character >= 0xD800 && character <= 0xDFFF))
            hex(character, 4);
        else {
            // the character's own UTF-8 bytes
            char bytes[4];
            int count = 0;
            if (character < 0x80) bytes[count++] = (char)character;
            else if (character < 0x800) {
                // Two bytes hold 5 + 6 bits. For U+00E9, 0xE9 >> 6 is 3, giving 0xC3, and the low
                // six bits 0x29 give 0xA9.
                bytes[count++] = (char)(0xC0 | (character >> 6));
                bytes[count++] = (char)(0x80 | (character & 0x3F));
            } else if (character < 0x10000) {
                bytes[count++] = (char)(0xE0 | (character >> 12));
                bytes[count++] = (char)(0x80 | ((character >> 6) & 0x3F));
                bytes[count++] = (char)(0x80 | (character & 0x3F));
            } else {
                bytes[count++] = (char)(0xF0 | (character >> 18));
                bytes[count++] = (char)(0x80 | ((character >> 12) & 0x3F));
                bytes[count++] = (char)(0x80 | ((character >> 6) & 0x3F));
                bytes[count++] = (char)(0x80 | (character & 0x3F));
            }
            // The buffer has no terminating zero, so the count has to be passed.
            literal.append(bytes, (size_t)count);
        }
    }
    return literal + quote;
}

std::string quoted_literal(const std::string &value) { return text_literal(text(value), '"'); }

std::string rule_literal(nb::handle value, char quote) {
    // Missing values are refused first, because NaN is also a float and would otherwise be written
    // as "nan" further down.
    if (is_missing_value(value))
        raise_value_error("The missing value " + zq::repr(value) + " cannot be written in a segment rule.");
    if (nb::isinstance<nb::str>(value)) return text_literal(value, quote);
    // Booleans are tested before integers: Python's bool is a subclass of int, so True would
    // otherwise come out as 1.
    if (nb::isinstance<nb::bool_>(value) || zq::isinstance(value, imp("numpy.bool_")))
        return truthy(value) ? "True" : "False";
    if (nb::isinstance<nb::int_>(value) || zq::isinstance(value, imp("numpy.integer")))
        return str_of(imp("builtins.int")(value));
    if (nb::isinstance<nb::float_>(value) || zq::isinstance(value, imp("numpy.floating"))) {
        // The repr of a Python float is the shortest text that reads back to the same double. A
        // numpy.float32 of 0.1 is widened first and shows as 0.10000000149011612.
        double number = nb::cast<double>(imp("builtins.float")(value));
        if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
        return utf8(nb::repr(nb::float_(number)));
    }
    // datetime is a subclass of date, so both are caught here. Passing them through
    // pandas.Timestamp gives one spelling, in which a plain date gains the time 00:00:00.
    if (zq::isinstance(value, imp("datetime.date")) || zq::isinstance(value, imp("numpy.datetime64")))
        return text_literal(nb::str(imp("pandas.Timestamp")(value)), quote);
    return text_literal(nb::str(value), quote);
}

// An array whose dtype is not object cannot hold a missing truth value and is returned as it is;
// so is a single value without a length.
nb::object definite_truths(nb::object result) {
    if (zq::isinstance(result, imp("numpy.ndarray")) && nb::cast<std::string>(result.attr("dtype").attr("kind")) != "O")
        return result;
    if (!nb::hasattr(result, "__len__")) return result;
    // Pandas' nullable booleans can hold a missing answer, which becomes False here, so a row
    // whose comparison is undecided is not selected.
    return kw_call(imp("pandas.array")(result, nb::arg("dtype") = nb::str("boolean")).attr("to_numpy"), {},
                   {{"dtype", imp("builtins.bool")}, {"na_value", nb::bool_(false)}});
}

nb::object compare_values(const char *operator_name, nb::handle column, nb::handle value) {
    nb::object comparison = imp(operator_name);
    // An object array is wrapped in a Series, without copying its values, so that pandas and not
    // NumPy carries out the comparison.
    if (zq::isinstance(column, imp("numpy.ndarray")) && nb::cast<std::string>(column.attr("dtype").attr("kind")) == "O")
        return definite_truths(comparison(imp("pandas.Series")(column, nb::arg("copy") = false), value));
    return definite_truths(comparison(column, value));
}

std::string literal_list(const std::vector<std::string> &literals) {
    // The items must already be literals, as nothing is quoted or escaped here.
    std::string shown = "[";
    for (size_t i = 0; i < literals.size(); ++i) shown += (i ? ", " : "") + literals[i];
    return shown + "]";
}

// A DOT quoted string's body: backslash and double quote escaped.
std::string dot_escaped(const std::string &value) {
    std::string escaped;
    for (char character : value) {
        // The backslashes of a rule's own escapes need doubling too: a backslash and a quote in
        // the rule become four characters, which DOT reads back as the original two. Bytes of
        // multi-byte UTF-8 characters never equal either one.
        if (character == '\\' || character == '"') escaped += '\\';
        escaped += character;
    }
    return escaped;
}

// The clause a child adds to its parent's rule.
std::string own_clause(const std::string &child_rule, const std::string &parent_rule) {
    std::string clause = child_rule;
    // The parent's rule is removed only where the child's text starts with it. With parent "`a` >
    // 1" and child "`a` > 1 and `b` <= 2" the result is "`b` <= 2"; without that prefix the
    // child's whole rule is kept.
    if (!parent_rule.empty() && child_rule.compare(0, parent_rule.size(), parent_rule) == 0) {
        clause = child_rule.substr(parent_rule.size());
        if (clause.compare(0, 5, " and ") == 0) clause = clause.substr(5);
    }
    size_t first = clause.find_first_not_of(" \t\r\n\f\v");
    size_t last = clause.find_last_not_of(" \t\r\n\f\v");
    return first == std::string::npos ? std::string() : clause.substr(first, last - first + 1);
}

// ---------------------------------------------------------------- tree walks

void push_children(nb::handle tree, nb::handle node, std::vector<nb::object> &pending) {
    nb::object nodes = tree.attr("nodes");
    // Children are pushed in order and taken from the back, so the last child is visited first.
    for (nb::handle index : node.attr("child_indices")) pending.push_back(getitem(nodes, index));
}

namespace {

std::vector<nb::object> root_stack(nb::handle tree) {
    std::vector<nb::object> pending;
    nb::object nodes = tree.attr("nodes");
    // Node 0 is the root. A tree without nodes gives an empty stack, and so an empty listing.
    if (py_len(nodes) > 0) pending.push_back(getitem(nodes, 0));
    return pending;
}

}  // namespace

nb::dict list_valid_segments(nb::handle tree, nb::handle simplify, EnterSegment enter) {
    nb::dict listing;
    std::vector<nb::object> pending = root_stack(tree);
    while (!pending.empty()) {
        nb::object node = pending.back();
        pending.pop_back();
        // Validity decides only whether this node is entered. Its children are pushed either way,
        // so a valid segment below an invalid one is still listed.
        if (truthy(tree.attr("is_node_segment_valid")(node))) enter(tree, listing, node, truthy(simplify));
        push_children(tree, node, pending);
    }
    return listing;
}

nb::dict list_all_segments(nb::handle tree, nb::handle simplify, nb::handle include_segments_below_min,
                           EnterSegment enter) {
    nb::dict listing;
    std::vector<nb::object> pending = root_stack(tree);
    bool include_all = truthy(include_segments_below_min);
    while (!pending.empty()) {
        nb::object node = pending.back();
        pending.pop_back();
        // The comparison is strict: with min_samples at 100, a node of exactly 100 rows is left
        // out. The continue also skips push_children, which is what drops the subtree.
        if (!include_all && !py_gt(node.attr("number_of_samples"), tree.attr("min_samples"))) continue;
        enter(tree, listing, node, truthy(simplify));
        push_children(tree, node, pending);
    }
    return listing;
}

nb::str tree_dot(nb::handle tree, const std::string &title, NodeStatement statement) {
    std::string dot = "digraph {\n labelloc=\"t\"\n label=\"" + dot_escaped(title) + "\"\n";
    nb::object nodes = tree.attr("nodes");
    // Each node travels with its position in the tree's nodes. That number is passed to the
    // statement and used in the edges, so both must refer to the same node.
    std::vector<std::pair<nb::object, Py_ssize_t>> pending;
    if (py_len(nodes) > 0) pending.emplace_back(getitem(nodes, 0), 0);
    while (!pending.empty()) {
        // The pair is copied out before pop_back destroys the stack's own entry.
        auto [node, index] = pending.back();
        pending.pop_back();
        // The statement's text is added unchanged, so the callback has to do its own escaping and
        // line ending.
        dot += statement(tree, node, index);
        std::string rule = utf8(node.attr("segment_name"));
        for (nb::handle child_index : node.attr("child_indices")) {
            nb::object child = getitem(nodes, child_index);
            std::string clause = own_clause(utf8(child.attr("segment_name")), rule);
            dot += std::to_string(index) + " -> " + format_of(child_index) + " [label = \"" + dot_escaped(clause) +
                   "\"]\n";
            pending.emplace_back(child, nb::cast<Py_ssize_t>(child_index));
        }
    }
    dot += "\n}";
    return text(dot);
}

}  // namespace zq::trees
