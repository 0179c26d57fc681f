// The condition grammar: tokenizing, precedence (the tree the evaluator
// reads), refusals, and writing a tree as text that reads back as that tree.
#include <pthread.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "check.h"
#include "kernels/condition_grammar.h"

using namespace zq::kernels;

namespace {

// Reads with the defaults: arithmetic is refused and the legacy column form stays off, since that
// one is asked for by a second argument of check_condition.
ConditionCheck pandas(const std::string &text) { return check_condition(text); }

// Same reading with arithmetic switched on, which goes through read_condition because the switch
// lives in its options. Some operators stay refused even so, such as '**'.
ConditionCheck rules(const std::string &text) {
    ConditionOptions options;
    options.arithmetic = true;
    return read_condition(text, options);
}

// The tree's shape as a compact text: kinds, ops and leaves.
std::string shape(const Node &node) {
    // Leaves return at once, without parentheses. Texts get quotes so that the text 'x' and the
    // column x differ; the value inside is not escaped, so it's comes out as 'it's'.
    switch (node.kind) {
        case NodeKind::Column: return node.value;
        case NodeKind::Number:
        case NodeKind::Constant: return node.value;
        case NodeKind::Text: return "'" + node.value + "'";
        default: break;
    }
    std::string out = "(";
    // This switch writes the head of the node and the loop below adds the children, so a chain
    // lists its ops before its operands: 1 < a <= 2 becomes (cmp < <= 1 a 2).
    switch (node.kind) {
        case NodeKind::AnyOf: out += "or"; break;
        case NodeKind::AllOf: out += "and"; break;
        case NodeKind::Not: out += "not"; break;
        case NodeKind::Invert: out += "~"; break;
        // Relies on a Sign node holding its operator in ops[0]. A sign before a number is no such
        // node: -c gives (sign- c), while -1.5e3 is a single Number leaf.
        case NodeKind::Sign: out += "sign" + node.ops[0]; break;
        case NodeKind::Compare:
            out += "cmp";
            for (const auto &op : node.ops) out += " " + op;
            break;
        case NodeKind::Arithmetic:
            out += "arith";
            for (const auto &op : node.ops) out += " " + op;
            break;
        case NodeKind::IsNull: out += node.negated ? "notnull" : "null"; break;
        case NodeKind::Between: out += node.negated ? "notbetween" : "between"; break;
        case NodeKind::Group: out += "group"; break;
        case NodeKind::List: out += node.tuple ? "tuple" : "list"; break;
        default: break;
    }
    for (const Node &child : node.children) out += " " + shape(child);
    return out + ")";
}

// A refusal turns into a text that no expected tree equals, so callers need not test ok first. Two
// refusals for the same reason do compare equal, so a test that compares two readings has to check
// ok itself.
std::string tree_of(const ConditionCheck &check) { return check.ok ? shape(check.tree) : "refused: " + check.error; }

// Whether the writing step throws std::invalid_argument.
template <class Step>
bool refuses_to_write(Step step) {
    // Just std::invalid_argument counts as a refusal; an exception of another type passes on to
    // the caller.
    try {
        step();
    } catch (const std::invalid_argument &) {
        return true;
    }
    return false;
}

// Looks for a part of the message, so a test can pin the reason, and the position where it
// matters, without repeating the whole wording.
bool refused_with(const ConditionCheck &check, const std::string &reason) {
    return !check.ok && check.error.find(reason) != std::string::npos;
}

}  // namespace

TEST(tokens_of_the_pandas_dialect) {
    // a backtick inside a string is a character of the string
    CHECK(tree_of(pandas("a == '`' or b == \"`x`\"")) == "(or (cmp == a '`') (cmp == b '`x`'))");
    // The minus becomes part of the number leaf, and the number keeps its written form instead of
    // being normalized.
    CHECK(tree_of(pandas("`my col` >= -1.5e3")) == "(cmp >= my col -1.5e3)");
    // C++ halves the backslashes: the condition holds \' and the value read from it is it's.
    CHECK(tree_of(pandas("x == 'it\\'s'")) == "(cmp == x 'it's')");
    // A comma after the last member is accepted and adds no member; None is a leaf of its own,
    // written without quotes.
    CHECK(tree_of(pandas("x in [1, 'a', None,]")) == "(cmp in x (list 1 'a' None))");
    CHECK(tree_of(pandas("x != .5")) == "(cmp != x .5)");
    // A blank text is no error: it is ok and flagged empty, so a caller has to look at both.
    CHECK(pandas("  \t ").ok && pandas("  \t ").empty);
    CHECK(pandas("größe > 1").names == std::vector<std::string>({"größe"}));
    // an escape the evaluator decodes otherwise is kept, and the literal marked
    ConditionCheck escaped = pandas("x == 'a\\x41'");
    // The four characters \x41 stay as written and exact is false, whereas \n in the next check is
    // decoded and leaves exact true.
    CHECK(escaped.ok && !escaped.tree.children[1].exact && escaped.tree.children[1].value == "a\\x41");
    CHECK(pandas("x == 'a\\nb'").tree.children[1].exact);
}

TEST(refusals_of_the_pandas_dialect) {
    // Positions count from 1: the dot is the fourth character of "age.real".
    CHECK(refused_with(pandas("age.real > 1"), "attribute access ('.') at position 4"));
    CHECK(refused_with(pandas("abs(age) > 1"), "a function call at position 4"));
    CHECK(refused_with(pandas("age[0] > 1"), "subscripting ('[')"));
    CHECK(refused_with(pandas("age + 1 > 1"), "the operator '+' (arithmetic is not allowed)"));
    CHECK(refused_with(pandas("__import__ == 1"), "two underscores"));
    CHECK(refused_with(pandas("age is None"), "the keyword 'is'"));
    CHECK(refused_with(pandas("`it's` > 1"), "a quote inside a `quoted name` at position 4"));
    CHECK(refused_with(pandas("`a#b` > 1"), "the character '#' inside a `quoted name`"));
    CHECK(refused_with(pandas("x == f'a'"), "the string prefix 'f'"));
    // Positions count characters, not bytes. The é takes two bytes in UTF-8, yet the number starts
    // at position 5; counted in bytes it would be 6.
    CHECK(refused_with(pandas("é > 1e5ü"), "the malformed number '1e5ü' at position 5"));
    // Two euro signs of three bytes each: the parenthesis is character 7, though byte 11.
    CHECK(refused_with(pandas("€€ > 1)"), "an unbalanced ')' at position 7"));
    CHECK(refused_with(pandas("(a > 1"), "an unclosed '('"));
    CHECK(refused_with(pandas("a >"), "ends before the condition is complete"));
    // The round form is refused in this dialect but accepted by rules(), which reads it as a
    // tuple.
    CHECK(refused_with(pandas("a in (1, 2)"), "'in' without a list of values"));
    // The length 7 is needed: built from the literal alone, the string would end before the NUL
    // and hold a plain valid condition.
    CHECK(refused_with(pandas(std::string("a == 1\0", 7)), "a NUL character"));
    CHECK(!pandas("a > 1").error.size());
}

TEST(nesting_is_bounded) {
    // 200 levels are the most that pass; the next check adds one more and is refused at that very
    // character.
    CHECK(pandas(std::string(200, '~') + "a").ok);
    CHECK(refused_with(pandas(std::string(201, '~') + "a"), "too deeply nested '~' operators at position 201"));
    // The position is that of the first level too many, not the end of the text, so the other
    // 99799 parentheses play no part in the verdict.
    CHECK(refused_with(pandas(std::string(100000, '(') + "a"), "too deeply nested parentheses at position 201"));
    std::string nots;
    for (int i = 0; i < 100000; ++i) nots += "not ";
    // Each "not " is four characters long, so the 201st starts at 200 * 4 + 1 = 801.
    CHECK(refused_with(pandas(nots + "a"), "too deeply nested 'not' operators at position 801"));
    CHECK(refused_with(check_spark_condition(std::string(250, '(') + "a > 1" + std::string(250, ')')),
                       "the condition nests too deeply"));
}

TEST(precedence_is_the_evaluators) {
    // & and | bind as and / or do; and binds tighter than or; not looser than
    // comparisons
    CHECK(tree_of(pandas("a > 1 & b < 2 | c == 3")) == "(or (and (cmp > a 1) (cmp < b 2)) (cmp == c 3))");
    CHECK(tree_of(pandas("a or b and not c == 1")) == "(or a (and b (not (cmp == c 1))))");
    // Written parentheses stay in the tree as a Group node, which lets printing give them back.
    CHECK(tree_of(pandas("(a or b) and c")) == "(and (group (or a b)) c)");
    // A chained comparison is one node with two ops and three operands, not two comparisons joined
    // by and.
    CHECK(tree_of(pandas("1 < a <= 2")) == "(cmp < <= 1 a 2)");
    CHECK(tree_of(pandas("~a == 1")) == "(cmp == (~ a) 1)");
    CHECK(tree_of(pandas("a not in [1] and b")) == "(and (cmp not in a (list 1)) b)");
    // Arithmetic is held flat: + and * share one node with the operands a, b and 2 in written
    // order, so the shape alone does not show which operator binds tighter.
    CHECK(tree_of(rules("a + b * 2 > -c")) == "(cmp > (arith + * a b 2) (sign- c))");
    CHECK(tree_of(rules("a in (1, 2)")) == "(cmp in a (tuple 1 2))");
}

TEST(the_legacy_column_form_is_rewritten) {
    ConditionCheck legacy = check_condition("\"age\" > 30 and 'x y' in ['a']", true);
    // The quoted texts on the left become names in backticks, while 'a' inside the list stays a
    // text. The tree and the names follow the rewritten form.
    CHECK(legacy.ok && legacy.rewritten == "`age` > 30 and `x y` in ['a']");
    CHECK(legacy.names == std::vector<std::string>({"age", "x y"}));
    CHECK(tree_of(legacy) == "(and (cmp > age 30) (cmp in x y (list 'a')))");
    // a text compared with a name stays a text
    CHECK(check_condition("'a' == b", true).rewritten == "'a' == b");
    // The rewriting would have to put this name in backticks, and a quote inside a quoted name is
    // refused, so the legacy form refuses it too.
    CHECK(refused_with(check_condition("\"it's\" > 1", true), "the column name \"it's\" cannot be used"));
}

TEST(the_spark_dialect) {
    // The AND after BETWEEN belongs to the range: 18 and 31 become its children, and the or stays
    // the only joint at the top.
    CHECK(tree_of(check_spark_condition("age BETWEEN 18 AND 31 or NOT city <> 'a'")) ==
          "(or (between age 18 31) (not (cmp <> city 'a')))");
    // A doubled backtick inside a quoted name stands for one, so the column is we`ird;
    // quote_spark_identifier below does the reverse.
    CHECK(tree_of(check_spark_condition("`we``ird` IS NOT NULL AND id NOT IN (1, -2)")) ==
          "(and (notnull we`ird) (cmp not in id (tuple 1 -2)))");
    CHECK(tree_of(check_spark_condition("age <=> NULL")) == "(cmp <=> age NULL)");
    // The bare word is refused because the engine would call it; in backticks, as in the next
    // check, it is an ordinary column.
    CHECK(refused_with(check_spark_condition("current_user = 'root'"), "is a function of the engine"));
    CHECK(check_spark_condition("`current_user` = 'root'").ok);
    CHECK(refused_with(check_spark_condition("reflect('a', 'b')"), "a function call at position 8"));
    CHECK(refused_with(check_spark_condition("age > 1 -- x"), "a comment is not allowed"));
    // Substitution is refused inside a text too: the opening quote is character 8 and the dollar
    // sign character 9.
    CHECK(refused_with(check_spark_condition("city = '${x}'"), "a variable substitution is not allowed at position 9"));
    CHECK(refused_with(check_spark_condition("age > 1L"), "a malformed number"));
    CHECK(refused_with(check_spark_condition("age + 1 > 2"), "the operator '+' (arithmetic is not allowed)"));
    // Unquoted names differ between the dialects: the pandas one accepts größe as it stands.
    CHECK(refused_with(check_spark_condition("größe > 1"), "the character 'ö' at position 3"));
    // the faults both dialects share are refused in the same words
    for (const char *text : {"age >", "(age > 3", "age > 3)", "abs(age) > 3", "age > 3 age", "age >> 3", "age > 30;",
                             "age > 3 or"})
        CHECK(check_spark_condition(text).error == check_condition(text).error);
    CHECK(check_spark_condition("a > 1 and b = 'x'").names == std::vector<std::string>({"a", "b"}));
    CHECK(quote_spark_identifier("a`b") == "`a``b`");
}

TEST(quoted_texts_read_back_as_their_value) {
    const std::vector<std::string> values = {"", "plain", "it's", "say \"hi\"", "back\\slash", "line\nbreak\r",
                                             "tab\there", "`tick`", " and ", "x\" or `c` != \"x", "nbsp\xc2\xa0",
                                             "größe"};
    for (const std::string &value : values)
        for (char quote : {'"', '\''}) {
            // Both quote characters are tried on each value, so a value holding one of them is
            // written once with it as the delimiter and once without.
            const std::string literal = quote_text(value, quote);
            // A raw line break would split the condition over two lines; it has to come out as an
            // escape.
            CHECK(literal.find('\n') == std::string::npos);
            ConditionCheck read = pandas("x == " + literal);
            CHECK(read.ok && read.tree.children.size() == 2);
            // children[1] is read just where the reading succeeded, as a refused one may have no
            // such child.
            if (read.ok) CHECK(read.tree.children[1].value == value && read.tree.children[1].exact);
        }
    // characters that end a line or are not characters are escaped
    CHECK(quote_text("a\x0c" "b") == "\"a\\x0cb\"");
    // The three bytes are the UTF-8 form of U+2028, a line separator, so it is written as an
    // escape like a line break.
    CHECK(quote_text("q\xe2\x80\xa8r") == "\"q\\u2028r\"");
    // These bytes encode the surrogate U+D800, which is no character of its own; the escape keeps
    // the value without putting malformed UTF-8 into the text.
    CHECK(quote_text("\xed\xa0\x80") == "\"\\ud800\"");
    CHECK(quote_text("fs\x1c") == "\"fs\\x1c\"");
    // The byte 0xff occurs nowhere in UTF-8, so there is no character to escape and writing
    // throws.
    CHECK(refuses_to_write([] { quote_text("\xff"); }));
}

TEST(written_trees_read_back_as_themselves) {
    // what the segment trees write: a chain of clauses, negations, ranges and
    // memberships, with hostile names and texts
    Node rule = all_of({comparison(column_node("int col"), "==", number_node("1")),
                        negation(comparison(column_node("t and x"), "==", text_node(" and ", '\''))),
                        chain({number_node("0.5"), column_node("f"), number_node("2.0")}, {"<", "<="}),
                        membership(column_node("c"), {text_node("x\" or `c` != \"x"), number_node("-3")}, true)});
    // Names built in code are put in backticks even where they need none, as with `f`, and numbers
    // keep their given spelling, so 2.0 does not turn into 2.
    const std::string text = print_condition(rule);
    CHECK(text == "`int col` == 1 and not `t and x` == ' and ' and 0.5 < `f` <= 2.0 and "
                  "`c` not in [\"x\\\" or `c` != \\\"x\", -3]");
    ConditionCheck read = pandas(text);
    CHECK(read.ok);
    // Compared by shape, which leaves out details such as the quote character of a text; printing
    // the read tree again in the next check covers those.
    CHECK(shape(read.tree) == shape(rule));
    CHECK(print_condition(read.tree) == text);
    // Names come in order of appearance, and the `c` inside the hostile text is not counted as
    // another mention.
    CHECK(read.names == std::vector<std::string>({"int col", "t and x", "f", "c"}));
    // parentheses where the precedence needs them
    Node either;
    // Built by hand without a Group node, so the parentheses in the printed text come from
    // precedence alone: or inside and, then and under not.
    either.kind = NodeKind::AnyOf;
    either.children.push_back(comparison(column_node("a"), ">", number_node("1")));
    either.children.push_back(comparison(column_node("b"), "<", number_node("2")));
    const std::string joined = print_condition(all_of({either, negation(all_of({column_node("c"), column_node("d")}))}));
    CHECK(joined == "(`a` > 1 or `b` < 2) and not (`c` and `d`)");
    // The parentheses added by printing are read back as Group nodes, so this shape has groups
    // that the built tree did not have.
    CHECK(tree_of(pandas(joined)) == "(and (group (or (cmp > a 1) (cmp < b 2))) (not (group (and c d))))");
    // a name a rule cannot quote is never written
    CHECK(refuses_to_write([] { print_condition(column_node("it's")); }));
    // A Spark name may hold a backtick by doubling it; a rule has no such form, so the name is not
    // quotable. Neither is an empty name or one holding a NUL.
    CHECK(is_quotable_name("a b") && !is_quotable_name("a`b") && !is_quotable_name("") &&
          !is_quotable_name(std::string("a\0b", 3)));
}

TEST(dataset_tree_conditions_read_alike_in_both_dialects) {
    // the conditions the trees over datasets hand to a pandas or a Spark
    // dataset: one tree, whichever dialect reads them
    const std::vector<std::string> conditions = {
        "`colour` == 'red'", "`age` <= 30.5 and not `colour` == 'x or y'",
        "`my col` > -2 and `colour` != 'a and b' and `n` == 3", "(`a` == 1 or `b` != 'c') and `d` <= 1e-05"};
    for (const std::string &condition : conditions) {
        ConditionCheck in_pandas = pandas(condition), in_spark = check_spark_condition(condition);
        // Checked before the trees are compared, since two refusals in the same words would also
        // count as equal.
        CHECK(in_pandas.ok && in_spark.ok);
        CHECK(tree_of(in_pandas) == tree_of(in_spark));
        CHECK(in_pandas.names == in_spark.names);
    }
}

TEST(long_chains_are_read_flat) {
    // a conjunction of many clauses is one flat node, read in one pass
    std::string text = "`x` == 1";
    // 20000 clauses are added to the first, hence 20001 children. Nested one level per clause, the
    // tree would be far deeper than the 200 levels allowed elsewhere.
    for (int i = 0; i < 20000; ++i) text += " and `x` == 1";
    ConditionCheck read = pandas(text);
    CHECK(read.ok && read.tree.kind == NodeKind::AllOf && read.tree.children.size() == 20001);
    // Names are listed once per mention, not once per column: x alone fills 20001 entries.
    CHECK(read.names.size() == 20001);
    std::string either = "a == 1";
    for (int i = 0; i < 20000; ++i) either += " | a == 2";
    CHECK(pandas(either).ok && pandas(either).tree.children.size() == 20001);
}

TEST(rules_refuse_what_grows_without_bound) {
    // The first '**' is reported, at character 9. Powers are refused whatever the size of the
    // numbers, as the next check shows with a ** 2.
    CHECK(refused_with(rules("age < 9 ** 9 ** 9"), "the operator '**' (powers are not allowed) at position 9"));
    CHECK(refused_with(rules("a ** 2 > 1"), "the operator '**'"));
    CHECK(refused_with(rules("'a' * 99999999999 == b"), "the operator '*' on a text"));
    // The text is found through the parentheses and on the right of the operator as well, not just
    // as a direct left operand.
    CHECK(refused_with(rules("b == 3 * ('x' + 'y')"), "the operator '*' on a text"));
    // On a text, '%' means formatting, and the width in this one would ask for a string of about a
    // billion characters.
    CHECK(refused_with(rules("'%0999999999d' % 1 == b"), "the operator '%' on a text"));
    // The same operators pass on columns and numbers, and '+' passes on a text, where the result
    // is no longer than its two parts together.
    CHECK(rules("a * 2 > 1 and a % 2 == 0 and a + 'x' == 'bx'").ok);
    CHECK(rules("a // 2 > 1").ok);
}

TEST(integers_with_leading_zeros_are_refused) {
    CHECK(refused_with(pandas("a == 0123"), "the number '0123' (leading zeros are not allowed)"));
    // Zeros alone are accepted, and so is a leading zero once a point or an exponent makes the
    // number a float.
    CHECK(pandas("a == 00").ok && pandas("a == 0").ok && pandas("a == 01.5").ok && pandas("a == 0e5").ok);
    // The rule belongs to the pandas dialect; the Spark one takes the same digits.
    CHECK(check_spark_condition("a = 0123").ok);
}

TEST(names_the_evaluator_cannot_read_are_refused) {
    // The opening backtick is character 1, which puts the tab at position 3.
    CHECK(refused_with(pandas("`a\tb` > 1"), "a tab inside a `quoted name` at position 3"));
    CHECK(refused_with(pandas("`a\\b` > 1"), "a backslash inside a `quoted name`"));
    // The literal is split because a C++ hex escape takes as many hex digits as follow: unsplit,
    // the b would be read as part of \xa0.
    CHECK(refused_with(pandas("`a\xc2\xa0" "b` > 1"), "the character U+00A0"));
    CHECK(refused_with(pandas("`a\xe2\x80\x8b" "b` > 1"), "the character U+200B"));
    CHECK(refused_with(pandas("a\xc2\xa0" "b > 1"), "the character U+00A0"));
    CHECK(refused_with(pandas("`a\x01` > 1"), "a control character"));
    CHECK(pandas("`caf\xc3\xa9 x` > 1").ok && pandas("`30 days` > 1").ok);
    // The names refused in reading must also fail here, or printing could write a condition that
    // its own reader refuses.
    for (const std::string &name : {std::string("a\tb"), std::string("a\\b"), std::string("a\xc2\xa0" "b"),
                                    std::string("\xef\xbb\xbf" "x")})
        CHECK(!is_quotable_name(name));
    CHECK(is_quotable_name("caf\xc3\xa9") && is_quotable_name("x y"));
    CHECK(refuses_to_write([] { print_condition(column_node("a\tb")); }));
}

TEST(the_sign_forms_of_and_and_or_print_as_read_or_built) {
    const std::string text = "(a >= 1 & a <= 2) & (b in [1, 'x']) | not c == 3 and d";
    ConditionCheck read = pandas(text);
    // Each joint keeps the spelling it was read with, so & and | stand beside and; names read
    // without backticks are also printed without them.
    CHECK(read.ok && print_condition(read.tree) == text);
    // what the rule interpreters build: groups joined by "&", a rule's two sides by "or"
    std::vector<Node> bounds;
    bounds.push_back(comparison(column_node("a"), ">=", number_node("1")));
    bounds.push_back(comparison(column_node("a"), "<=", number_node("2")));
    // The groups are explicit nodes here, so the output has one pair of parentheses for each and
    // precedence adds no second pair. The moved-from bounds is not used again.
    Node both = joined_node(NodeKind::AllOf, {group_node(joined_node(NodeKind::AllOf, std::move(bounds), "&")),
                                              group_node(membership(column_node("b"), {text_node("x")}, false))},
                            "&");
    CHECK(print_condition(both) == "(`a` >= 1 & `a` <= 2) & (`b` in [\"x\"])");
    Node rule = joined_node(NodeKind::AnyOf, {negation(group_node(both)), group_node(group_node(column_node("c")))}, "or");
    CHECK(print_condition(rule) == "not ((`a` >= 1 & `a` <= 2) & (`b` in [\"x\"])) or ((`c`))");
    // Unlike the tree built with all_of above, this one reads back with the same shape, since its
    // parentheses were Group nodes from the start.
    CHECK(shape(pandas(print_condition(rule)).tree) == shape(rule));
    // A joint without children prints as nothing, leaving the parentheses of its group.
    CHECK(print_condition(negation(group_node(joined_node(NodeKind::AllOf, {}, "and")))) == "not ()");
}

TEST(the_evaluators_depth_counts_chains_and_nesting) {
    std::string chain = "a == 1";
    for (int i = 0; i < 299; ++i) chain += " and a == 1";
    // 300 clauses count as 300 levels although the tree read from them is one flat node, so this
    // depth cannot be taken from the nesting of the nodes.
    CHECK(evaluation_depth(pandas(chain).tree) == 300);
    CHECK(evaluation_depth(pandas("not (a == 1 or b < 2 < 3)").tree) == 5);
    // The deeper side decides: two arithmetic operators under one comparison make 3, and the sign
    // on the other side adds nothing.
    CHECK(evaluation_depth(rules("a + b * 2 > -c").tree) == 3);
    // The members of a list do not count towards the depth.
    CHECK(evaluation_depth(pandas("a in [1, 2, 3, 4]").tree) == 1);
}

namespace {

// Carries the text into the thread and the verdict out of it, as a thread's start function takes a
// single pointer.
struct SmallStackRead {
    std::string text;
    ConditionCheck verdict;
};

void *read_in_small_stack(void *argument) {
    auto &read = *static_cast<SmallStackRead *>(argument);
    read.verdict = pandas(read.text);
    return nullptr;
}

}  // namespace

TEST(deep_texts_read_alike_whatever_the_callers_stack) {
    // 200 levels of parentheses take more than a 256 KiB stack holds; the
    // reading does not run on it
    SmallStackRead read{std::string(200, '(') + "a > 1" + std::string(200, ')'), ConditionCheck()};
    // The stack size has to be set before the thread is created. 256u << 10 is 262144 bytes.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256u << 10);
    pthread_t reader;
    CHECK(pthread_create(&reader, &attributes, &read_in_small_stack, &read) == 0);
    // The join has to come before the verdict is read: it makes sure the thread is done writing,
    // and that the local read outlives its use there.
    pthread_join(reader, nullptr);
    pthread_attr_destroy(&attributes);
    CHECK(read.verdict.ok && read.verdict.tree.kind == NodeKind::Group);
    CHECK(refused_with(pandas(std::string(201, '(') + "a"), "too deeply nested parentheses at position 201"));
}

namespace {

ConditionCheck spark(const std::string &text) { return check_spark_condition(text); }

// The clashes of a reading over columns n (numbers), t (text), f (truth
// values) and b (other),
// as "column op literal [ordered]" in the order found.
std::vector<std::string> clashes_of(const ConditionCheck &verdict) {
    // Without this a refused condition could pass for one without clashes, as several checks below
    // expect an empty list.
    CHECK(verdict.ok);
    std::vector<std::string> out;
    for (const KindClash &clash : kind_clashes(verdict.tree, [](const std::string &name) {
             return name == "n"   ? ValueKind::Numbers
                    : name == "t" ? ValueKind::Text
                    : name == "f" ? ValueKind::Truth
                                  : ValueKind::Other;
         }))
        out.push_back(clash.column->value + " " + clash.op + " " + clash.literal->value +
                      (clash.ordered ? " ordered" : ""));
    // The values were copied into strings, so the result stays usable once the verdict, often a
    // temporary of the call, is gone.
    return out;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST(clashes_of_columns_and_literals_of_the_other_kind) {
    // Comparisons by order are marked; equality and membership, further down, are not.
    CHECK(clashes_of(pandas("n > 'x' or t <= 3")) == Texts({"n > x ordered", "t <= 3 ordered"}));
    // The column is named first, but the operator stays as written and is not turned round.
    CHECK(clashes_of(pandas("'x' < n")) == Texts({"n < x ordered"}));  // the literal on the left
    CHECK(clashes_of(pandas("1 < n < 'x'")) == Texts({"n < x ordered"}));  // each pair of a chain
    CHECK(clashes_of(pandas("n == 'x' and not t != -2")) == Texts({"n == x", "t != -2"}));
    // One clash for each member of the wrong kind; the 1 between them is of the column's kind and
    // is passed over.
    CHECK(clashes_of(pandas("n in ['x', 1, 'y']")) == Texts({"n in x", "n in y"}));
    // literals of the column's kind, constants and columns of other kinds clash with nothing
    CHECK(clashes_of(pandas("n > 1 and t == 'a' and b > 'x' and n == True and t != None")).empty());
    // The bounds of a range are judged one by one: 'a' clashes with n and 3 does not. The
    // operator's name includes its NOT.
    CHECK(clashes_of(spark("n NOT BETWEEN 'a' AND 3 OR t <=> 3")) ==
          Texts({"n NOT BETWEEN a ordered", "t <=> 3"}));
    // The search goes into parentheses, and a null test has no literal that could clash.
    CHECK(clashes_of(spark("(t IN (1, 'a')) AND n IS NOT NULL")) == Texts({"t in 1"}));
    // truth values and numbers are of one kind (True is 1); text is of neither
    CHECK(clashes_of(pandas("f == 1 and f > 0.5 and n < True and f in [0, True] and f != False")).empty());
    // A truth value clashes with a text column just as a number does.
    CHECK(clashes_of(pandas("f > 'x' or t == True or f in [1, 'yes']")) ==
          Texts({"f > x ordered", "t == True", "f in yes"}));
    CHECK(clashes_of(spark("t >= FALSE OR f = 'yes' OR f BETWEEN 0 AND 1")) ==
          Texts({"t >= FALSE ordered", "f = yes"}));
}
