// Checker of Spark row conditions: a tokenizer and a recursive-descent parser
// over the language described in spark_condition.h.
#include "kernels/spark_condition.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zq {
namespace kernels {

namespace {

// Cmp covers every comparison operator and Sign both '+' and '-', so the parser asks only for the
// kind. Name and Quoted stay apart because only a bare name followed by '(' is refused as a
// function call.
enum class Tok { Name, Quoted, Number, String, Keyword, Cmp, Bang, LParen, RParen, Comma, Sign, End };

// `begin` is a byte offset, turned into a character position only when a message is built. Number
// and String tokens keep their source text, quotes and escapes included.
struct Token {
    Tok kind;
    size_t begin;
    std::string value;  // name (unquoted), upper-case keyword, operator text
};

// Thrown by tokenizer and parser alike at the first refusal; check_spark_condition catches it and
// hands `why` on as the error.
struct Refused {
    std::string why;
};

// Compared with the upper-cased word, so the entries must be in capitals. A column named like one
// of them can be written only between backticks.
const char *const kKeywords[] = {"AND", "OR", "NOT", "IN", "IS", "NULL", "BETWEEN", "TRUE", "FALSE"};

// Words the SQL parser reads as functions without parentheses (the current
// user, date, time, catalog ...), and the grouping id that an unresolved name
// falls back to: written bare they are never a column.
const char *const kNiladicFunctions[] = {
    "CURRENT_DATE",    "CURRENT_TIMESTAMP", "CURRENT_TIME",   "CURRENT_USER",   "USER",
    "SESSION_USER",    "SYSTEM_USER",       "CURRENT_CATALOG", "CURRENT_DATABASE", "CURRENT_SCHEMA",
    "CURRENT_ROLE",    "CURRENT_PATH",      "LOCALTIME",      "LOCALTIMESTAMP", "GROUPING__ID",
    "CURRENT_TIMEZONE"};

// Nesting of parentheses and NOT together: the parser descends once per level.
constexpr int kMaxDepth = 200;

// Plain ASCII ranges, independent of the locale: the bytes of an accented letter match none of
// these four tests, so such a letter is accepted only inside quotes or backticks.
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool starts_name(unsigned char c) { return ascii_letter(c) || c == '_'; }
bool continues_name(unsigned char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

std::string upper(const std::string &word) {
    std::string out = word;
    for (char &c : out) c = (char)std::toupper((unsigned char)c);
    return out;
}

bool is_keyword(const std::string &upper_word) {
    for (const char *keyword : kKeywords)
        if (upper_word == keyword) return true;
    return false;
}

bool is_niladic_function(const std::string &upper_word) {
    for (const char *function : kNiladicFunctions)
        if (upper_word == function) return true;
    return false;
}

// " at position N": N counts characters (code points) from 1.
std::string position_note(const std::string &text, size_t byte_offset) {
    // UTF-8 continuation bytes (10xxxxxx) are not counted. In "é = #" the '#' is at byte offset 5,
    // but only four characters start before it, so the note says position 5 and not 6.
    size_t characters = 0;
    for (size_t i = 0; i < byte_offset && i < text.size(); ++i)
        if (((unsigned char)text[i] & 0xC0) != 0x80) ++characters;
    return " at position " + std::to_string(characters + 1);
}

// Splits the whole condition before any parsing, so a bad character near the end is reported ahead
// of a grammar error near the start. An object serves one run, since offset_ only moves forward.
class Tokenizer {
public:
    explicit Tokenizer(const std::string &text) : text_(text) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        while (true) {
            while (offset_ < text_.size() && std::strchr(" \t\r\n\f\v", text_[offset_]) && text_[offset_] != '\0')
                ++offset_;
            if (offset_ >= text_.size()) {
                // The End token keeps the list from being empty. The parser does not step past it,
                // so it reads the current token without a bounds check.
                out.push_back(Token{Tok::End, offset_, ""});
                return out;
            }
            out.push_back(next());
        }
    }

private:
    const std::string &text_;
    size_t offset_ = 0;

    char peek(size_t ahead = 0) const { return offset_ + ahead < text_.size() ? text_[offset_ + ahead] : '\0'; }

    Token simple(Tok kind, size_t length) {
        Token token{kind, offset_, text_.substr(offset_, length)};
        offset_ += length;
        return token;
    }

    [[noreturn]] void refuse(const std::string &why, size_t at) { throw Refused{why + position_note(text_, at)}; }

    Token next() {
        const unsigned char character = (unsigned char)text_[offset_];
        if (starts_name(character)) return word();
        // A dot opens a number only before a digit, as in .5; the dot of a.b reaches the default
        // case and is refused.
        if (ascii_digit(character) || (character == '.' && ascii_digit((unsigned char)peek(1)))) return number();
        switch (character) {
            case '\'':
            case '"':
                return string_literal();
            case '`':
                return quoted_name();
            case '(':
                return simple(Tok::LParen, 1);
            case ')':
                return simple(Tok::RParen, 1);
            case ',':
                return simple(Tok::Comma, 1);
            case '-':
                if (peek(1) == '-') refuse("a comment is not allowed", offset_);
                return simple(Tok::Sign, 1);
            case '+':
                return simple(Tok::Sign, 1);
            case '=':
                return simple(Tok::Cmp, peek(1) == '=' ? 2 : 1);
            case '!':
                if (peek(1) == '=') return simple(Tok::Cmp, 2);
                return simple(Tok::Bang, 1);
            case '<':
                // The longest operator is tried first: otherwise <=> would be cut into <= and >,
                // which the parser refuses.
                if (peek(1) == '=' && peek(2) == '>') return simple(Tok::Cmp, 3);
                if (peek(1) == '=' || peek(1) == '>') return simple(Tok::Cmp, 2);
                return simple(Tok::Cmp, 1);
            case '>':
                return simple(Tok::Cmp, peek(1) == '=' ? 2 : 1);
            default:
                break;
        }
        refuse(std::string("the character '") + text_.substr(offset_, 1) + "' is not allowed", offset_);
    }

    Token word() {
        const size_t begin = offset_;
        while (offset_ < text_.size() && continues_name((unsigned char)text_[offset_])) ++offset_;
        std::string value = text_.substr(begin, offset_ - begin);
        std::string keyword = upper(value);
        if (is_keyword(keyword)) return Token{Tok::Keyword, begin, keyword};
        if (is_niladic_function(keyword))
            refuse("the word '" + value + "' is a function of the engine, not a column (a column of that name is "
                   "written `" + value + "`)", begin);
        return Token{Tok::Name, begin, value};
    }

    Token number() {
        const size_t begin = offset_;
        while (ascii_digit((unsigned char)peek())) ++offset_;
        if (peek() == '.') {
            ++offset_;
            while (ascii_digit((unsigned char)peek())) ++offset_;
        }
        if (peek() == 'e' || peek() == 'E') {
            // The exponent is examined before it is consumed: for 1e+5, `ahead` moves to 2 and
            // finds the 5, while 1e and 1e+ find no digit and are refused.
            size_t ahead = 1;
            if (peek(ahead) == '+' || peek(ahead) == '-') ++ahead;
            if (!ascii_digit((unsigned char)peek(ahead))) refuse("a malformed number", begin);
            offset_ += ahead;
            while (ascii_digit((unsigned char)peek())) ++offset_;
        }
        // a suffix (1L, 2D, 3BD) or a name glued to the number
        if (continues_name((unsigned char)peek()) || peek() == '.') refuse("a malformed number", begin);
        return Token{Tok::Number, begin, text_.substr(begin, offset_ - begin)};
    }

    Token string_literal() {
        const size_t begin = offset_;
        const char quote = text_[offset_++];
        while (offset_ < text_.size()) {
            const char character = text_[offset_];
            // A backslash takes the next byte with it, so the quote in 'it\'s' does not end the
            // literal. A doubled quote is no escape: 'a''b' gives two String tokens, and the
            // parser refuses the second.
            if (character == '\\') {
                if (offset_ + 1 >= text_.size()) break;
                offset_ += 2;
                continue;
            }
            ++offset_;
            if (character == quote) return Token{Tok::String, begin, text_.substr(begin, offset_ - begin)};
        }
        refuse("an unterminated text literal", begin);
    }

    Token quoted_name() {
        const size_t begin = offset_;
        ++offset_;
        std::string name;
        while (offset_ < text_.size()) {
            const char character = text_[offset_++];
            if (character == '`') {
                // For `a``b` the second backtick sees another one behind it, so one backtick joins
                // the name and both are consumed; the last backtick then ends the name as a`b.
                if (peek() == '`') {
                    name.push_back('`');
                    ++offset_;
                    continue;
                }
                if (name.empty()) refuse("an empty quoted name", begin);
                return Token{Tok::Quoted, begin, name};
            }
            name.push_back(character);
        }
        refuse("an unterminated quoted name", begin);
    }
};

// Recursive descent with one method per grammar level, from the loosest binding (or_expr) to the
// tightest (operand). It builds no tree: it accepts or throws, and appends column names to the
// caller's vector on the way. Each grammar method starts at the first token of its construct and
// leaves at_ just after the last.
class Parser {
public:
    Parser(const std::string &text, std::vector<Token> tokens, std::vector<std::string> &names)
        : text_(text), tokens_(std::move(tokens)), names_(names) {}

    void run() {
        or_expr();
        // or_expr returns at the first token it cannot use, so leftovers such as the second = in a
        // = b = c are caught here.
        if (current().kind != Tok::End) refuse_here("unexpected '" + current().value + "'");
    }

private:
    const std::string &text_;
    std::vector<Token> tokens_;
    std::vector<std::string> &names_;
    size_t at_ = 0;
    int depth_ = 0;

    const Token &current() const { return tokens_[at_]; }
    const Token &ahead(size_t k) const { return tokens_[std::min(at_ + k, tokens_.size() - 1)]; }
    bool keyword(const char *word) const { return current().kind == Tok::Keyword && current().value == word; }

    [[noreturn]] void refuse_here(const std::string &why) {
        // At the end there is no token text to point at, so the specific reason gives way to a
        // general one without a position.
        if (current().kind == Tok::End) throw Refused{"the condition ends too early"};
        throw Refused{why + position_note(text_, current().begin)};
    }

    void expect_keyword(const char *word) {
        if (!keyword(word)) refuse_here(std::string("expected ") + word);
        ++at_;
    }

    void descend() {
        // 200 open levels pass and the 201st is refused, which bounds the recursion and so the
        // stack. Callers lower depth_ after the nested call, so (a) AND (b) never goes beyond 1.
        if (++depth_ > kMaxDepth) refuse_here("the condition nests too deeply");
    }

    void or_expr() {
        and_expr();
        while (keyword("OR")) {
            ++at_;
            and_expr();
        }
    }

    void and_expr() {
        not_expr();
        while (keyword("AND")) {
            ++at_;
            not_expr();
        }
    }

    void not_expr() {
        // NOT binds looser than a comparison: NOT a = 1 negates the whole of a = 1. The NOT of NOT
        // IN and NOT BETWEEN follows an operand and is taken in predicate instead.
        if (keyword("NOT") || current().kind == Tok::Bang) {
            ++at_;
            descend();
            not_expr();
            --depth_;
            return;
        }
        predicate();
    }

    // An operand alone is accepted, as a boolean column is a condition in itself. At most one
    // comparison or test may follow it.
    void predicate() {
        operand();
        if (current().kind == Tok::Cmp) {
            ++at_;
            operand();
            return;
        }
        if (keyword("IS")) {
            ++at_;
            if (keyword("NOT")) ++at_;
            expect_keyword("NULL");
            return;
        }
        bool negated = false;
        if (keyword("NOT") && (ahead(1).kind == Tok::Keyword &&
                               (ahead(1).value == "IN" || ahead(1).value == "BETWEEN"))) {
            ++at_;
            negated = true;
        }
        if (keyword("IN")) {
            ++at_;
            in_list();
            return;
        }
        if (keyword("BETWEEN")) {
            ++at_;
            operand();
            // This AND belongs to BETWEEN and has to be taken here: in a BETWEEN 1 AND 5 AND b the
            // first one is consumed, and the second is left to and_expr.
            expect_keyword("AND");
            operand();
            return;
        }
        if (negated) refuse_here("expected IN or BETWEEN");
    }

    void in_list() {
        if (current().kind != Tok::LParen) refuse_here("expected '(' after IN");
        ++at_;
        literal();
        while (current().kind == Tok::Comma) {
            ++at_;
            literal();
        }
        if (current().kind != Tok::RParen) refuse_here("expected ')' closing the IN list");
        ++at_;
    }

    bool at_literal() const {
        const Token &token = current();
        if (token.kind == Tok::Number || token.kind == Tok::String) return true;
        if (token.kind == Tok::Sign) return ahead(1).kind == Tok::Number;
        return token.kind == Tok::Keyword && (token.value == "TRUE" || token.value == "FALSE" || token.value == "NULL");
    }

    void literal() {
        if (!at_literal()) refuse_here("expected a literal");
        if (current().kind == Tok::Sign) ++at_;
        ++at_;
    }

    void operand() {
        const Token &token = current();
        if (token.kind == Tok::Name) {
            if (ahead(1).kind == Tok::LParen) refuse_here("a function call is not allowed");
            names_.push_back(token.value);
            ++at_;
            return;
        }
        if (token.kind == Tok::Quoted) {
            // No look-ahead is needed: a '(' after a quoted name fits no rule and is refused by
            // the caller that meets it. The name is stored without its backticks, like a bare one,
            // and repeated names are kept.
            names_.push_back(token.value);
            ++at_;
            return;
        }
        if (at_literal()) {
            literal();
            return;
        }
        if (token.kind == Tok::LParen) {
            ++at_;
            descend();
            or_expr();
            --depth_;
            if (current().kind != Tok::RParen) refuse_here("expected ')'");
            ++at_;
            return;
        }
        refuse_here("unexpected '" + token.value + "'");
    }
};

}  // namespace

SparkConditionCheck check_spark_condition(const std::string &text) {
    SparkConditionCheck check;
    size_t first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        check.ok = true;
        check.empty = true;
        return check;
    }
    // peek() returns '\0' past the end of the text, so a real NUL has to be refused before the
    // tokenizer could mistake it for the end.
    if (text.find('\0') != std::string::npos) {
        check.error = "a NUL character is not allowed";
        return check;
    }
    // the SQL parser substitutes ${...} with session settings, inside literals too
    size_t substitution = text.find("${");
    if (substitution != std::string::npos) {
        check.error = "a variable substitution is not allowed" + position_note(text, substitution);
        return check;
    }
    try {
        Tokenizer tokenizer(text);
        Parser parser(text, tokenizer.run(), check.names);
        parser.run();
        check.ok = true;
    } catch (const Refused &refused) {
        // The parser fills check.names directly, so a condition refused halfway has already left
        // names there; a refused result carries none.
        check.names.clear();
        check.error = refused.why;
    }
    return check;
}

// The inverse of Tokenizer::quoted_name: a`b becomes `a``b`, which reads back as a`b. An empty
// name gives two bare backticks, which the checker refuses.
std::string quote_spark_identifier(const std::string &name) {
    std::string out = "`";
    for (char character : name) {
        out.push_back(character);
        if (character == '`') out.push_back('`');
    }
    out.push_back('`');
    return out;
}

}  // namespace kernels
}  // namespace zq
