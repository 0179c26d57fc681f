// Checker of segment condition texts: a tokenizer and a recursive-descent
// parser over the row-filter language described in condition_parser.h.
#include "kernels/condition_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zq {
namespace kernels {

namespace {

// Decides whether a text belongs to the small row-filter language, and reports either the column
// names it reads or the reason for refusing it. check_condition first has the whole text split
// into tokens, then a recursive-descent parser walks them; it builds no tree, but moves one shared
// cursor and collects names and legacy column tokens on the way. Since tokenizing ends before
// parsing starts, a bad character late in the text is reported ahead of a grammar error near its
// beginning. Both stages refuse by throwing Refused, which check_condition turns into the error
// field. When legacy columns turn up, the text is rewritten through the token spans and goes
// through both stages again.
enum class Tok {
    Name,      // column name
    Quoted,    // `column name`
    Number,
    String,
    Const,     // True, False, None
    Cmp,       // == != < <= > >=
    And,       // and &
    Or,        // or |
    Not,       // not
    In,        // in
    Tilde,     // ~
    LParen,
    RParen,
    LBrack,
    RBrack,
    Comma,
    Minus,
    Plus,
    Arith,     // * / // % ** ^ (rules of the data-pattern test only)
    End,
};

struct Token {
    Tok kind;
    // Half-open: end is one past the last byte. For strings and quoted names the span includes the
    // delimiters while value does not, which lets the legacy rewrite replace a whole literal by
    // its span.
    size_t begin, end;  // byte span in the text
    std::string value;  // name, quoted name, decoded string, operator text
};

// Thrown from any depth of the tokenizer or parser to abandon the reading at once; why becomes
// ConditionCheck::error unchanged, so it has to read as a sentence fragment.
struct Refused {
    std::string why;
};

// Words refused outright instead of being read as column names. The words with a meaning here
// (and, or, not, in, True, False, None) are recognised before this table is searched, so they are
// not in it.
const char *const kKeywords[] = {"as",    "assert", "async",    "await",  "break",  "class", "continue",
                                 "def",   "del",    "elif",     "else",   "except", "finally", "for",
                                 "from",  "global", "if",       "import", "is",     "lambda", "nonlocal",
                                 "pass",  "raise",  "return",   "try",    "while",  "with",  "yield"};

// Bytes from 0x80 up count as name characters, which keeps the UTF-8 bytes of a non-ASCII letter
// together in one name. The argument is unsigned because isalpha and isalnum are undefined for
// negative values.
bool starts_name(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool continues_name(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Nesting of parentheses, "not" and "~" together: the parser descends once per
// level, so the limit bounds its stack whatever the text holds.
constexpr int kMaxDepth = 200;

// " at position N": N counts characters (code points) from 1, as the caller
// sees the text, not bytes of its UTF-8 form.
std::string position_note(const std::string &text, size_t byte_offset) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. In "é > 1 $" the '$' is
    // at byte offset 7, but six characters precede it, so the note says position 7 rather than 8.
    size_t characters = 0;
    for (size_t i = 0; i < byte_offset && i < text.size(); ++i)
        if (((unsigned char)text[i] & 0xC0) != 0x80) ++characters;
    return " at position " + std::to_string(characters + 1);
}

class Tokenizer {
public:
    Tokenizer(const std::string &text, bool arithmetic) : text_(text), arithmetic_(arithmetic) {}

    // The list ends with one End token, even for blank text, so the parser can look at its current
    // token without a bounds check. The loop finishes because next() either consumes at least one
    // byte or throws.
    std::vector<Token> run() {
        std::vector<Token> out;
        while (true) {
            skip_blanks();
            if (offset_ >= text_.size()) {
                out.push_back(Token{Tok::End, offset_, offset_, ""});
                return out;
            }
            out.push_back(next());
        }
    }

private:
    // A reference, not a copy: the text has to outlive the tokenizer.
    const std::string &text_;
    bool arithmetic_;
    size_t offset_ = 0;

    void skip_blanks() {
        // strchr also finds the terminating NUL of its search string, so without the last test a
        // NUL byte would pass for a blank.
        while (offset_ < text_.size() && std::strchr(" \t\r\n\f\v", text_[offset_]) && text_[offset_] != '\0')
            ++offset_;
    }
    // Past the end this gives '\0', which is no digit, quote, operator or name character, so
    // callers can look ahead without checking the length first.
    char peek(size_t k = 0) const { return offset_ + k < text_.size() ? text_[offset_ + k] : '\0'; }

    Token simple(Tok k, size_t n) {
        Token t{k, offset_, offset_ + n, text_.substr(offset_, n)};
        offset_ += n;
        return t;
    }

    // Chooses the token by its first byte; skip_blanks has run and the text is not exhausted.
    // Words and numbers are tested before the switch, so ".5" is a number while the dot in "a.b"
    // reaches the attribute access refusal.
    Token next() {
        const size_t begin = offset_;
        const unsigned char character = (unsigned char)text_[offset_];
        if (starts_name(character)) return word();
        if (std::isdigit(character) || (character == '.' && std::isdigit((unsigned char)peek(1)))) return number();
        switch (character) {
            case '"':
            case '\'':
                return string();
            case '`':
                return quoted();
            case '=':
                if (peek(1) == '=') return simple(Tok::Cmp, 2);
                throw Refused{"an assignment ('=')" + position_note(text_, begin)};
            case '!':
                if (peek(1) == '=') return simple(Tok::Cmp, 2);
                throw Refused{"the character '!'" + position_note(text_, begin)};
            case '<':
            case '>':
                // The longer operator wins: "<=" is one token, whereas "< =" gives '<' and then a
                // refused '='.
                return simple(Tok::Cmp, peek(1) == '=' ? 2 : 1);
            case '&': return simple(Tok::And, 1);
            case '|': return simple(Tok::Or, 1);
            case '~': return simple(Tok::Tilde, 1);
            case '(': return simple(Tok::LParen, 1);
            case ')': return simple(Tok::RParen, 1);
            case '[': return simple(Tok::LBrack, 1);
            case ']': return simple(Tok::RBrack, 1);
            case ',': return simple(Tok::Comma, 1);
            case '-': return simple(Tok::Minus, 1);
            case '+': return simple(Tok::Plus, 1);
            case '.': throw Refused{"attribute access ('.')" + position_note(text_, begin)};
            case '@': throw Refused{"a reference to a variable ('@')" + position_note(text_, begin)};
            case '*':
            case '/':
                // A doubled character is one operator, so "//" and "**" are taken whole. Were they
                // split, the parser would find an operator where it expects an operand and refuse
                // the rule.
                if (arithmetic_) return simple(Tok::Arith, peek(1) == character ? 2 : 1);
                throw Refused{std::string("the operator '") + (char)character + "' (arithmetic is not allowed)" +
                              position_note(text_, begin)};
            case '%':
            case '^':
                if (arithmetic_) return simple(Tok::Arith, 1);
                throw Refused{std::string("the operator '") + (char)character + "' (arithmetic is not allowed)" +
                              position_note(text_, begin)};
            case '{':
            case '}':
                throw Refused{std::string("the character '") + (char)character +
                              "' (sets and dictionaries are not allowed)" + position_note(text_, begin)};
            default:
                break;
        }
        // Control characters are described in words, because putting the raw byte into the message
        // would make it unreadable.
        if (character < 0x20 || character == 0x7f) throw Refused{"a control character" + position_note(text_, begin)};
        throw Refused{std::string("the character '") + (char)character + "'" + position_note(text_, begin)};
    }

    // Reads the longest run of name characters and then classifies it. Matching is case-sensitive:
    // "and" is an operator, but "AND" is an ordinary name.
    Token word() {
        const size_t begin = offset_;
        while (offset_ < text_.size() && continues_name((unsigned char)text_[offset_])) ++offset_;
        std::string word_text = text_.substr(begin, offset_ - begin);
        // A quote directly after a word makes it a string prefix, as in r"x". This comes before
        // the word is classified, so in"x" without a blank is refused as well.
        if (peek() == '"' || peek() == '\'')
            throw Refused{"the string prefix '" + word_text + "'" + position_note(text_, begin)};
        if (word_text == "and") return Token{Tok::And, begin, offset_, word_text};
        if (word_text == "or") return Token{Tok::Or, begin, offset_, word_text};
        if (word_text == "not") return Token{Tok::Not, begin, offset_, word_text};
        if (word_text == "in") return Token{Tok::In, begin, offset_, word_text};
        if (word_text == "True" || word_text == "False" || word_text == "None")
            return Token{Tok::Const, begin, offset_, word_text};
        for (const char *k : kKeywords)
            if (word_text == k) throw Refused{"the keyword '" + word_text + "'" + position_note(text_, begin)};
        // One leading underscore is accepted, two are not: "_a" is a name, "__a" is refused. The
        // rule covers bare words; a quoted name is not tested for it.
        if (word_text.size() >= 2 && word_text[0] == '_' && word_text[1] == '_')
            throw Refused{"the name '" + word_text + "' (names that begin with two underscores are not allowed)" +
                          position_note(text_, begin)};
        return Token{Tok::Name, begin, offset_, word_text};
    }

    // Accepts digits, an optional fraction and an optional exponent, so "5.", ".5" and "1.5e3" all
    // pass. The value stays as written and is not converted, so no range applies.
    Token number() {
        const size_t begin = offset_;
        while (std::isdigit((unsigned char)peek())) ++offset_;
        if (peek() == '.') {
            ++offset_;
            while (std::isdigit((unsigned char)peek())) ++offset_;
        }
        if (peek() == 'e' || peek() == 'E') {
            size_t exponent_start = 1;
            if (peek(1) == '+' || peek(1) == '-') exponent_start = 2;
            // The exponent is consumed only if a digit follows it. For "1e+5" the digit is looked
            // for two places after the '1'; for "1e" none is found, the 'e' stays unread, and the
            // check below refuses the number.
            if (std::isdigit((unsigned char)peek(exponent_start))) {
                offset_ += exponent_start;
                while (std::isdigit((unsigned char)peek())) ++offset_;
            }
        }
        // A number may not run into a name or another dot. This refuses "1.2.3", "0x1F" and
        // "1_000" instead of splitting them into several tokens.
        if (continues_name((unsigned char)peek()) || peek() == '.') {
            // the whole run of letters, digits and dots, so that the message
            // shows the token as written (and never a part of a character)
            while (continues_name((unsigned char)peek()) || peek() == '.') ++offset_;
            throw Refused{"the malformed number '" + text_.substr(begin, offset_ - begin) + "'" +
                          position_note(text_, begin)};
        }
        return Token{Tok::Number, begin, offset_, text_.substr(begin, offset_ - begin)};
    }

    // Decodes a string literal while scanning for its closing quote, so an escaped quote does not
    // end it: the source "a\"b" gives the value a"b.
    Token string() {
        const size_t begin = offset_;
        const char quote = text_[offset_];
        // Two further quotes in a row mean a triple-quoted string. An empty string has just one
        // more quote and passes.
        if (peek(1) == quote && peek(2) == quote) throw Refused{"a triple-quoted string" + position_note(text_, begin)};
        ++offset_;
        std::string value;
        while (true) {
            if (offset_ >= text_.size() || text_[offset_] == '\n' || text_[offset_] == '\r')
                throw Refused{"an unterminated string" + position_note(text_, begin)};
            char character = text_[offset_];
            if (character == quote) {
                ++offset_;
                break;
            }
            if (character == '\\') {
                if (offset_ + 1 >= text_.size()) throw Refused{"an unterminated string" + position_note(text_, begin)};
                char escaped = text_[offset_ + 1];
                // the usual one-character escapes; anything else is kept as written
                switch (escaped) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': value += '\\'; break;
                    case '\'': value += '\''; break;
                    case '"': value += '"'; break;
                    default:
                        // Keeping the backslash leaves a text such as \d as two characters in the
                        // value.
                        value += '\\';
                        value += escaped;
                }
                // Skips the backslash and one byte. If a multi-byte character was escaped, its
                // first byte has just been added and the remaining ones follow as ordinary
                // characters in later turns.
                offset_ += 2;
                continue;
            }
            value += character;
            ++offset_;
        }
        return Token{Tok::String, begin, offset_, value};
    }

    Token quoted() {
        const size_t begin = offset_;
        ++offset_;
        // The next backtick closes the name; there is no escape for one, so a name cannot contain
        // a backtick.
        size_t close = text_.find('`', offset_);
        if (close == std::string::npos) throw Refused{"an unterminated `quoted name`" + position_note(text_, begin)};
        std::string name = text_.substr(offset_, close - offset_);
        if (name.empty()) throw Refused{"an empty `quoted name`" + position_note(text_, begin)};
        if (name.find('\n') != std::string::npos || name.find('\r') != std::string::npos)
            throw Refused{"a line break inside a `quoted name`" + position_note(text_, begin)};
        // see is_quotable_name: a quote would move the name's end, '#' start a comment
        size_t stray = name.find_first_of(std::string("'\"#\0", 4));
        if (stray != std::string::npos)
            throw Refused{std::string(name[stray] == '#' ? "the character '#'" : "a quote") +
                          " inside a `quoted name`" + position_note(text_, offset_ + stray)};
        // Moved only now because the refusal above needs offset_ at the first byte of the name to
        // locate the stray character.
        offset_ = close + 1;
        return Token{Tok::Quoted, begin, offset_, name};
    }
};

// What an operand turned out to be, for the legacy column form.
enum class Shape { Other, String, Literal };

class Parser {
public:
    // The tokens must come from this same text: their byte offsets are used with it for positions
    // in messages.
    Parser(const std::string &text, std::vector<Token> tokens, const ConditionOptions &options)
        : text_(text), tokens_(std::move(tokens)), legacy_(options.legacy_columns), arithmetic_(options.arithmetic) {}

    // Filled while comparisons are read, and only with legacy_columns on. These index the token
    // list and are not byte offsets.
    std::vector<size_t> legacy_columns;  // token indices of quoted column names
    std::vector<std::string> names;

    // A condition must use up the whole text. After "a > 1 b" the cursor stands on b, which is
    // refused here.
    void run() {
        if (tokens_[0].kind == Tok::End) return;
        or_expr();
        if (current().kind != Tok::End) unexpected();
    }

    const std::vector<Token> &tokens() const { return tokens_; }

private:
    const std::string &text_;
    std::vector<Token> tokens_;
    size_t next_ = 0;
    bool legacy_;
    bool arithmetic_;
    // Levels open at the moment. Each enter() is paired with one decrement on the normal way out;
    // a throw skips the decrement, which does no harm because check_condition then drops the
    // parser.
    int depth_ = 0;

    // In bounds because the cursor never moves past End: each step forward follows a test that the
    // token being consumed is of some other kind.
    const Token &current() const { return tokens_[next_]; }
    // Clamped to the End token, so looking ahead from the last token gives End again.
    const Token &ahead(size_t k) const { return tokens_[std::min(next_ + k, tokens_.size() - 1)]; }

    // Picks the message for a token that does not fit. Arithmetic signs get their own reason when
    // they are not allowed, so "a - 5" is explained as arithmetic.
    [[noreturn]] void unexpected() const {
        const Token &t = current();
        if (t.kind == Tok::End) throw Refused{"it ends before the condition is complete"};
        if ((t.kind == Tok::Minus || t.kind == Tok::Plus) && !arithmetic_)
            throw Refused{"the operator '" + t.value + "' (arithmetic is not allowed)" + position_note(text_, t.begin)};
        if (t.kind == Tok::RParen) throw Refused{"an unbalanced ')'" + position_note(text_, t.begin)};
        throw Refused{"the unexpected '" + t.value + "'" + position_note(text_, t.begin)};
    }

    // Entry to the grammar, used for the whole text and again inside parentheses. Chains are read
    // in a loop, so "a or b or c" adds no depth however long it grows.
    void or_expr() {
        and_expr();
        while (current().kind == Tok::Or) {
            ++next_;
            and_expr();
        }
    }

    void and_expr() {
        not_expr();
        while (current().kind == Tok::And) {
            ++next_;
            not_expr();
        }
    }

    // one more level of nesting at token t, refused past the limit
    void enter(const Token &t, const char *what) {
        // Counts first and compares afterwards: level 200 is accepted and level 201 refused.
        if (++depth_ > kMaxDepth)
            throw Refused{std::string("too deeply nested ") + what + position_note(text_, t.begin)};
    }

    // "not" covers a whole comparison, so "not a > 1" negates "a > 1". It is not accepted as the
    // right side of a comparison: "a == not b" is refused.
    void not_expr() {
        if (current().kind == Tok::Not) {
            enter(current(), "'not' operators");
            ++next_;
            not_expr();
            --depth_;
            return;
        }
        comparison();
    }

    void comparison() {
        // Taken before unary() moves the cursor. It is used only when the left shape is String,
        // which means the operand was that single token.
        const size_t left_tok = next_;
        Shape left = unary();
        bool first = true;
        while (true) {
            const Token &t = current();
            if (t.kind == Tok::Cmp) {
                ++next_;
                Shape right = unary();
                // In "age" > 30 the left string is recorded as a column. In "a" == "b" only "a"
                // is, and "b" stays a value; in "a" == b the right side is a column already, so
                // "a" stays a string. Later links of a chain are not considered.
                if (first && legacy_ && left == Shape::String && right != Shape::Other)
                    legacy_columns.push_back(left_tok);
                first = false;
                continue;
            }
            // "not" after an operand counts only if "in" follows. In "a not b" it is left unread
            // and refused by the caller.
            if (t.kind == Tok::In || (t.kind == Tok::Not && ahead(1).kind == Tok::In)) {
                next_ += t.kind == Tok::In ? 1 : 2;
                list();
                if (first && legacy_ && left == Shape::String) legacy_columns.push_back(left_tok);
                // a membership test closes the comparison
                return;
            }
            return;
        }
    }

    Shape unary() {
        // With arithmetic on, signed_operand handles "~" together with the signs, so the rest of
        // this method serves plain conditions only.
        if (arithmetic_) return arithmetic();
        if (current().kind == Tok::Tilde) {
            enter(current(), "'~' operators");
            ++next_;
            unary();
            --depth_;
            // The operand's own shape is dropped, so a string behind "~" is not taken for a legacy
            // column.
            return Shape::Other;
        }
        Shape shape = operand();
        // what may not follow an operand
        const Token &t = current();
        // Looking at the token after the operand catches calls on anything, both f(1) and (a)(b).
        if (t.kind == Tok::LParen) throw Refused{"a function call" + position_note(text_, t.begin)};
        if (t.kind == Tok::LBrack) throw Refused{"subscripting ('[')" + position_note(text_, t.begin)};
        return shape;
    }

    // The rules' operands joined by arithmetic operators.
    Shape arithmetic() {
        Shape shape = signed_operand();
        // Operator precedence is not tracked: "a + b * 2" is read as one flat run, which is enough
        // to accept it and collect its names.
        while (current().kind == Tok::Arith || current().kind == Tok::Minus || current().kind == Tok::Plus) {
            ++next_;
            signed_operand();
            // A computed value is no longer a lone string or literal, so "a" + 1 == 3 records no
            // legacy column.
            shape = Shape::Other;
        }
        return shape;
    }

    // An operand of a rule with its signs and "~".
    Shape signed_operand() {
        const Token &t = current();
        if (t.kind == Tok::Tilde || t.kind == Tok::Minus || t.kind == Tok::Plus) {
            enter(t, "unary operators");
            ++next_;
            signed_operand();
            --depth_;
            return Shape::Other;
        }
        Shape shape = operand();
        const Token &after = current();
        if (after.kind == Tok::LParen) throw Refused{"a function call" + position_note(text_, after.begin)};
        if (after.kind == Tok::LBrack) throw Refused{"subscripting ('[')" + position_note(text_, after.begin)};
        return shape;
    }

    // Reads one operand and reports its shape for the legacy rule. The parenthesised case goes
    // back to or_expr, which is where the recursion closes and why it counts as a level.
    Shape operand() {
        const Token &t = current();
        switch (t.kind) {
            case Tok::Name:
            case Tok::Quoted:
                // Repeats are kept: "a > 1 and a < 5" adds a twice.
                names.push_back(t.value);
                ++next_;
                return Shape::Other;
            case Tok::Number:
            case Tok::Const:
                ++next_;
                return Shape::Literal;
            case Tok::String:
                ++next_;
                return Shape::String;
            case Tok::Minus:
            case Tok::Plus:
                // A sign is accepted here only as part of a number, so -5 is a literal and -a is
                // refused. With arithmetic on, signed_operand has consumed the signs before this
                // point.
                if (ahead(1).kind == Tok::Number && !arithmetic_) {
                    next_ += 2;
                    return Shape::Literal;
                }
                throw Refused{"the operator '" + t.value + "' (arithmetic is not allowed)" +
                              position_note(text_, t.begin)};
            case Tok::LParen: {
                enter(t, "parentheses");
                ++next_;
                or_expr();
                if (current().kind != Tok::RParen) {
                    // The message points at the opening parenthesis, not at the end of the text:
                    // "(a > 1" is refused at position 1.
                    if (current().kind == Tok::End) throw Refused{"an unclosed '('" + position_note(text_, t.begin)};
                    unexpected();
                }
                ++next_;
                --depth_;
                // Parentheses hide the inner shape, so ("age") > 30 is not the legacy form.
                return Shape::Other;
            }
            case Tok::LBrack:
                throw Refused{"a list outside 'in' or 'not in'" + position_note(text_, t.begin)};
            default:
                unexpected();
        }
    }

    void literal_in_list() {
        const Token &t = current();
        if (t.kind == Tok::Number || t.kind == Tok::String || t.kind == Tok::Const) {
            ++next_;
            return;
        }
        // Signed numbers take two tokens and are accepted in both modes, because lists do not go
        // through unary().
        if ((t.kind == Tok::Minus || t.kind == Tok::Plus) && ahead(1).kind == Tok::Number) {
            next_ += 2;
            return;
        }
        if (t.kind == Tok::End) unexpected();
        throw Refused{"'" + t.value + "' in a list (lists may hold literal values only)" +
                      position_note(text_, t.begin)};
    }

    // Reads the values after "in". Parentheses serve as a list only with arithmetic on, and there
    // (1) without a comma is accepted too.
    void list() {
        const Token &open = current();
        const bool tuple = arithmetic_ && open.kind == Tok::LParen;
        if (open.kind != Tok::LBrack && !tuple) {
            if (open.kind == Tok::End) unexpected();
            throw Refused{"'in' without a list of values" + position_note(text_, open.begin)};
        }
        const Tok close = tuple ? Tok::RParen : Tok::RBrack;
        ++next_;
        // An empty list is accepted; it is handled here because the loop below demands a literal
        // first.
        if (current().kind == close) {
            ++next_;
            return;
        }
        while (true) {
            literal_in_list();
            if (current().kind == Tok::Comma) {
                ++next_;
                // Allows one trailing comma, as in [1, 2,]. In [1,,2] the second comma reaches
                // literal_in_list and is refused.
                if (current().kind == close) break;
                continue;
            }
            if (current().kind == close) break;
            if (current().kind == Tok::End)
                throw Refused{std::string("an unclosed '") + (tuple ? "(" : "[") + "'" + position_note(text_, open.begin)};
            unexpected();
        }
        // The loop is left with the cursor on the closing bracket, which is consumed here.
        ++next_;
    }
};

}  // namespace

ConditionCheck check_condition(const std::string &text, bool legacy_columns) {
    ConditionOptions options;
    options.legacy_columns = legacy_columns;
    return check_condition(text, options);
}

// Refusals come back as ok == false with a reason and are not thrown; other exceptions, such as a
// failed allocation, pass through.
ConditionCheck check_condition(const std::string &text, const ConditionOptions &options) {
    ConditionCheck verdict;
    verdict.rewritten = text;
    try {
        if (text.find('\0') != std::string::npos) throw Refused{"a NUL character"};
        Parser parser(text, Tokenizer(text, options.arithmetic).run(), options);
        // Blank text is accepted and marked empty, with no names, so a caller can tell it from a
        // real condition.
        if (parser.tokens().front().kind == Tok::End) {
            verdict.ok = true;
            verdict.empty = true;
            return verdict;
        }
        parser.run();
        verdict.names = parser.names;
        if (!parser.legacy_columns.empty()) {
            // rewrite from the back so that earlier spans stay valid
            std::vector<size_t> legacy_tokens = parser.legacy_columns;
            std::sort(legacy_tokens.begin(), legacy_tokens.end());
            std::string out = text;
            for (auto token_index = legacy_tokens.rbegin(); token_index != legacy_tokens.rend(); ++token_index) {
                // The span covers the quotes as well. Lengths change when escapes were decoded:
                // "a\tb" takes 6 bytes in the source and 5 once it stands between backticks.
                const Token &t = parser.tokens()[*token_index];
                // what a `quoted name` cannot hold
                if (t.value.empty() || t.value.find_first_of("`\n\r'\"#") != std::string::npos)
                    throw Refused{"the column name " + text.substr(t.begin, t.end - t.begin) +
                                  " cannot be used" + position_note(text, t.begin)};
                out.replace(t.begin, t.end - t.begin, "`" + t.value + "`");
            }
            // the evaluator gets the rewritten text: it is read again as it
            // stands, and its names are the ones that text reads
            ConditionOptions plain = options;
            // Strings that remain are values now; with the legacy rule still on they could be
            // taken for columns again.
            plain.legacy_columns = false;
            Parser reread(out, Tokenizer(out, plain.arithmetic).run(), plain);
            reread.run();
            verdict.rewritten = out;
            // The first reading did not know the legacy columns as names. For "age" > 30 and city
            // == "x" it found only city; this one finds age and city.
            verdict.names = reread.names;
        }
        // Set last, so a refusal at any earlier step, the second reading included, leaves ok
        // false.
        verdict.ok = true;
    } catch (const Refused &e) {
        verdict.ok = false;
        verdict.error = e.why;
    }
    return verdict;
}

bool is_quotable_name(const std::string &name) {
    // The explicit length 7 keeps the NUL in the set; a plain C string would end there and lose
    // the quotes and '#'.
    return !name.empty() && name.find_first_of(std::string("`\n\r\0'\"#", 7)) == std::string::npos;
}

}  // namespace kernels
}  // namespace zq
