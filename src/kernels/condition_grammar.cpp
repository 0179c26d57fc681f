// The one grammar of row conditions: a tokenizer and a recursive-descent
// parser for both dialects described in condition_grammar.h, and the printer.
#include "kernels/condition_grammar.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include <pthread.h>

namespace zq {
namespace kernels {

namespace {

// Both dialects share these kinds, so the parser branches on the kind and the token's text tells
// the spellings apart. "&" and "and" are one kind and therefore bind alike: a == 1 & b == 2 joins
// two comparisons.
enum class Tok {
    Name,     // column name
    Quoted,   // `column name`
    Number,
    String,
    Const,    // True False None; TRUE FALSE NULL
    Cmp,      // == != < <= > >= (Spark also = <> <=>)
    And,      // and & AND
    Or,       // or | OR
    Not,      // not NOT
    In,       // in IN
    Is,       // IS
    Between,  // BETWEEN
    Tilde,    // ~
    Bang,     // ! (Spark)
    LParen,
    RParen,
    LBrack,
    RBrack,
    Comma,
    Minus,
    Plus,
    Arith,    // * / // % ** ^ (rules of the data-pattern test only)
    End,
};

// The span is half open. Refusals take their position from it, string literals are copied back
// from the text through it, and the legacy rewrite replaces exactly these bytes.
struct Token {
    Tok kind;
    size_t begin, end;  // byte span in the text
    // name, quoted name, decoded string (pandas) or string as written
    // (Spark), upper-case keyword (Spark), operator text
    std::string value;
    bool exact = true;  // String: every escape decoded
};

// The one exception by which tokenizer and parser give up on a text. read_here catches it and
// turns it into the verdict's error, so it does not reach callers of read_condition.
struct Refused {
    std::string why;
};

// The words the grammar itself uses (and, or, not, in, True, False, None) are missing here because
// word() has already returned a token for them before it looks at this list.
const char *const kPythonKeywords[] = {
    "as",   "assert", "async",  "await",  "break",    "class", "continue", "def",  "del",    "elif",
    "else", "except", "finally", "for",   "from",     "global", "if",      "import", "is",   "lambda",
    "nonlocal", "pass", "raise", "return", "try",     "while", "with",     "yield"};

// Compared in upper case. A word added here also needs a branch in word(): the choice of kind
// there ends in Const, which is what an unlisted word would become.
const char *const kSparkKeywords[] = {"AND", "OR", "NOT", "IN", "IS", "NULL", "BETWEEN", "TRUE", "FALSE"};

// Words the SQL parser reads as functions without parentheses (the current
// user, date, time, catalog ...), and the grouping id that an unresolved name
// falls back to: written bare they are never a column.
const char *const kNiladicFunctions[] = {
    "CURRENT_DATE",    "CURRENT_TIMESTAMP", "CURRENT_TIME",    "CURRENT_USER",     "USER",
    "SESSION_USER",    "SYSTEM_USER",       "CURRENT_CATALOG", "CURRENT_DATABASE", "CURRENT_SCHEMA",
    "CURRENT_ROLE",    "CURRENT_PATH",      "LOCALTIME",       "LOCALTIMESTAMP",   "GROUPING__ID",
    "CURRENT_TIMEZONE"};

// Nesting of parentheses and negations together: the parser descends once
// per level, so the limit bounds its stack whatever the text holds.
constexpr int kMaxDepth = 200;

// read_spark tests for an empty condition with this same set, so a text of nothing but these
// characters counts as blank there without being tokenized.
const char *const kBlanks = " \t\r\n\f\v";

// The ranges are written out so that the answer does not depend on the locale and a byte of a
// UTF-8 sequence is not taken for a letter.
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string upper(const std::string &word) {
    std::string out = word;
    // The cast comes first because toupper is undefined for a negative char value.
    for (char &c : out) c = (char)std::toupper((unsigned char)c);
    return out;
}

template <size_t N>
bool listed(const char *const (&words)[N], const std::string &word) {
    for (const char *listed_word : words)
        if (word == listed_word) return true;
    return false;
}

// " at position N": N counts characters (code points) from 1, as the caller
// sees the text, not bytes of its UTF-8 form.
std::string position_note(const std::string &text, size_t byte_offset) {
    size_t characters = 0;
    // Continuation bytes (10xxxxxx) are not counted. In "é = 1" the "=" stands at byte 3, after
    // the two-byte é and a blank, and is reported at position 3.
    for (size_t i = 0; i < byte_offset && i < text.size(); ++i)
        if (((unsigned char)text[i] & 0xC0) != 0x80) ++characters;
    return " at position " + std::to_string(characters + 1);
}

// The first character of a pandas name that the evaluator cannot read as a
// part of a name (between backticks, its tokenizer reads the name as code,
// and the name must turn into one Python identifier): a control character
// (the tab among them), a backslash, and the blanks, invisible format
// characters and line or paragraph separators beyond ASCII. `at` gets the
// character's byte offset; "" when the name holds none.
std::string unreadable_name_character(const std::string &name, size_t &at) {
    for (size_t i = 0; i < name.size();) {
        const unsigned char lead = (unsigned char)name[i];
        // The lead byte gives the sequence length. A byte that cannot lead counts as a character
        // of its own, so broken UTF-8 moves the loop on by one byte and does not stall it.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        if (i + length > name.size()) length = 1;
        // Keeps the payload bits of the lead byte; the loop adds six bits per following byte. A
        // no-break space, C2 A0, gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, which is refused
        // below.
        unsigned code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t k = 1; k < length; ++k) code = (code << 6) | ((unsigned char)name[i + k] & 0x3F);
        // Set for each character looked at, so after an empty result it holds the last character's
        // offset and means nothing.
        at = i;
        // Before the general control test, which would also match a tab and give the less exact
        // message.
        if (code == '\t') return "a tab";
        if (code == '\\') return "a backslash";
        if (code < 0x20 || code == 0x7f) return "a control character";
        const bool refused = (code >= 0x80 && code <= 0xA0) || code == 0xAD || code == 0x1680 || code == 0x180E ||
                             (code >= 0x2000 && code <= 0x200F) || (code >= 0x2028 && code <= 0x202F) ||
                             (code >= 0x205F && code <= 0x206F) || code == 0x3000 || code == 0xFEFF ||
                             (code >= 0xFFF9 && code <= 0xFFFB) || (code >= 0xD800 && code <= 0xDFFF);
        if (refused) {
            static const char digits[] = "0123456789ABCDEF";
            std::string written = "U+";
            // Four digits are enough: the largest refused code is 0xFFFB.
            for (int shift = 12; shift >= 0; shift -= 4) written += digits[(code >> shift) & 0xF];
            return "the character " + written + " (a blank, an invisible or a control character)";
        }
        i += length;
    }
    return "";
}

// ---------------------------------------------------------------- tokenizer

class Tokenizer {
public:
    Tokenizer(const std::string &text, const ConditionOptions &options)
        : text_(text), spark_(options.dialect == Dialect::Spark), arithmetic_(options.arithmetic) {}

    // The list closes with exactly one End token, even for an empty text. The parser leans on it:
    // blank() reads the first token and ahead() stops at the last.
    std::vector<Token> run() {
        std::vector<Token> out;
        while (true) {
            // The NUL test is needed because strchr also finds the terminator of kBlanks and would
            // skip a NUL as a blank.
            while (offset_ < text_.size() && text_[offset_] != '\0' && std::strchr(kBlanks, text_[offset_]))
                ++offset_;
            if (offset_ >= text_.size()) {
                out.push_back(Token{Tok::End, offset_, offset_, ""});
                return out;
            }
            // Each call consumes at least one byte or throws, which is what ends this loop.
            out.push_back(next());
        }
    }

private:
    // A reference, not a copy: the text has to outlive the tokenizer.
    const std::string &text_;
    bool spark_;
    bool arithmetic_;
    size_t offset_ = 0;

    // Past the end this gives NUL, which matches no operator, quote or digit, so callers look
    // ahead without checking the length.
    char peek(size_t k = 0) const { return offset_ + k < text_.size() ? text_[offset_ + k] : '\0'; }

    // names: pandas reads any character beyond ASCII as a letter, Spark only
    // ASCII letters
    bool starts_name(unsigned char c) const { return ascii_letter(c) || c == '_' || (!spark_ && c >= 0x80); }
    bool continues_name(unsigned char c) const { return starts_name(c) || ascii_digit(c); }

    // Declared noreturn, so cases that end in a refusal need neither a break nor a return after
    // it.
    [[noreturn]] void refuse(const std::string &why, size_t at) const {
        throw Refused{why + position_note(text_, at)};
    }

    Token simple(Tok kind, size_t length) {
        Token token{kind, offset_, offset_ + length, text_.substr(offset_, length)};
        offset_ += length;
        return token;
    }

    // Words are tried first, then numbers, then symbols. ".5" is a number because a digit follows
    // the dot; any other dot is left to the operator functions, which refuse it.
    Token next() {
        const unsigned char character = (unsigned char)text_[offset_];
        if (starts_name(character)) return word();
        if (ascii_digit(character) || (character == '.' && ascii_digit((unsigned char)peek(1)))) return number();
        switch (character) {
            case '"':
            case '\'':
                return spark_ ? spark_string() : pandas_string();
            case '`':
                return spark_ ? spark_quoted() : pandas_quoted();
            case '(': return simple(Tok::LParen, 1);
            case ')': return simple(Tok::RParen, 1);
            case ',': return simple(Tok::Comma, 1);
            case '+': return simple(Tok::Plus, 1);
            case '<':
                // The longest operator is tried first; otherwise "<=>" would split into "<=" and
                // ">".
                if (spark_ && peek(1) == '=' && peek(2) == '>') return simple(Tok::Cmp, 3);
                if (peek(1) == '=' || (spark_ && peek(1) == '>')) return simple(Tok::Cmp, 2);
                return simple(Tok::Cmp, 1);
            case '>':
                return simple(Tok::Cmp, peek(1) == '=' ? 2 : 1);
            default:
                break;
        }
        return spark_ ? spark_operator(character) : pandas_operator(character);
    }

    Token spark_operator(unsigned char character) {
        switch (character) {
            case '-':
                // In SQL two hyphens start a comment that hides the rest of the line, so a doubled
                // minus such as a = --1 is refused as well.
                if (peek(1) == '-') refuse("a comment is not allowed", offset_);
                return simple(Tok::Minus, 1);
            // "=" and "==" share a kind; the token keeps the spelling as written.
            case '=':
                return simple(Tok::Cmp, peek(1) == '=' ? 2 : 1);
            case '!':
                if (peek(1) == '=') return simple(Tok::Cmp, 2);
                return simple(Tok::Bang, 1);
            default:
                break;
        }
        // the whole character (its UTF-8 sequence), not its first byte
        const unsigned char lead = (unsigned char)text_[offset_];
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        length = std::min(length, text_.size() - offset_);
        refuse("the character '" + text_.substr(offset_, length) + "'", offset_);
    }

    // Sees only ASCII: bytes from 0x80 up start a name in this dialect and have gone to word().
    // The one-character messages below therefore cannot cut a UTF-8 sequence apart.
    Token pandas_operator(unsigned char character) {
        const size_t begin = offset_;
        switch (character) {
            case '=':
                if (peek(1) == '=') return simple(Tok::Cmp, 2);
                refuse("an assignment ('=')", begin);
            case '!':
                if (peek(1) == '=') return simple(Tok::Cmp, 2);
                refuse("the character '!'", begin);
            case '&': return simple(Tok::And, 1);
            case '|': return simple(Tok::Or, 1);
            case '~': return simple(Tok::Tilde, 1);
            case '[': return simple(Tok::LBrack, 1);
            case ']': return simple(Tok::RBrack, 1);
            case '-': return simple(Tok::Minus, 1);
            // A dot before a digit has already been read as a number, so what arrives here is like
            // the dot in a.b.
            case '.': refuse("attribute access ('.')", begin);
            case '@': refuse("a reference to a variable ('@')", begin);
            case '*':
            case '/':
                // a power of literals grows without bound (9 ** 9 ** 9 runs for hours)
                if (arithmetic_ && character == '*' && peek(1) == '*')
                    refuse("the operator '**' (powers are not allowed)", begin);
                // Takes "//" as one operator of two characters. "**" was refused just above, so a
                // "*" here is a single one.
                if (arithmetic_) return simple(Tok::Arith, peek(1) == (char)character ? 2 : 1);
                refuse(std::string("the operator '") + (char)character + "' (arithmetic is not allowed)", begin);
            case '%':
            case '^':
                if (arithmetic_) return simple(Tok::Arith, 1);
                refuse(std::string("the operator '") + (char)character + "' (arithmetic is not allowed)", begin);
            case '{':
            case '}':
                refuse(std::string("the character '") + (char)character + "' (sets and dictionaries are not allowed)",
                       begin);
            default:
                break;
        }
        if (character < 0x20 || character == 0x7f) refuse("a control character", begin);
        refuse(std::string("the character '") + (char)character + "'", begin);
    }

    // Reads the longest run of name characters and then decides what it is. In both dialects
    // keywords are recognised only as whole words, so "order" is a name and not "or" with a rest.
    Token word() {
        const size_t begin = offset_;
        while (offset_ < text_.size() && continues_name((unsigned char)text_[offset_])) ++offset_;
        const std::string word_text = text_.substr(begin, offset_ - begin);
        if (spark_) {
            // SQL keywords match in any case. The token carries the upper-case form, and expect()
            // relies on that when it compares with "NULL".
            const std::string keyword = upper(word_text);
            if (listed(kSparkKeywords, keyword)) {
                Tok kind = keyword == "AND"       ? Tok::And
                           : keyword == "OR"      ? Tok::Or
                           : keyword == "NOT"     ? Tok::Not
                           : keyword == "IN"      ? Tok::In
                           : keyword == "IS"      ? Tok::Is
                           : keyword == "BETWEEN" ? Tok::Between
                                                  : Tok::Const;
                return Token{kind, begin, offset_, keyword};
            }
            // Refused in any case of letters. The backquoted form is read by spark_quoted(), which
            // does not look at this list, so such a column stays reachable.
            if (listed(kNiladicFunctions, keyword))
                refuse("the word '" + word_text + "' is a function of the engine, not a column (a column of that " +
                           "name is written `" + word_text + "`)",
                       begin);
            return Token{Tok::Name, begin, offset_, word_text};
        }
        // Catches r"..." and f'...', where the quote touches the word. It runs before the keyword
        // tests, so in"x" without a blank is refused the same way.
        if (peek() == '"' || peek() == '\'') refuse("the string prefix '" + word_text + "'", begin);
        size_t at = 0;
        // Needed because starts_name() accepts any byte from 0x80 up, including those of invisible
        // characters and blanks beyond ASCII. The offset found is relative to the word, hence
        // begin + at.
        const std::string unreadable = unreadable_name_character(word_text, at);
        if (!unreadable.empty()) refuse(unreadable + " in a name", begin + at);
        // Case counts here, unlike in the Spark branch: AND and true come out as column names.
        if (word_text == "and") return Token{Tok::And, begin, offset_, word_text};
        if (word_text == "or") return Token{Tok::Or, begin, offset_, word_text};
        if (word_text == "not") return Token{Tok::Not, begin, offset_, word_text};
        if (word_text == "in") return Token{Tok::In, begin, offset_, word_text};
        if (word_text == "True" || word_text == "False" || word_text == "None")
            return Token{Tok::Const, begin, offset_, word_text};
        if (listed(kPythonKeywords, word_text)) refuse("the keyword '" + word_text + "'", begin);
        if (word_text.size() >= 2 && word_text[0] == '_' && word_text[1] == '_')
            refuse("the name '" + word_text + "' (names that begin with two underscores are not allowed)", begin);
        return Token{Tok::Name, begin, offset_, word_text};
    }

    // Reads digits, a fraction and an exponent, in that order, and refuses whatever is glued to
    // the end. A sign is not part of the token; the parser joins it later.
    Token number() {
        const size_t begin = offset_;
        while (ascii_digit((unsigned char)peek())) ++offset_;
        if (peek() == '.') {
            ++offset_;
            while (ascii_digit((unsigned char)peek())) ++offset_;
        }
        if (peek() == 'e' || peek() == 'E') {
            size_t exponent_start = 1;
            if (peek(1) == '+' || peek(1) == '-') exponent_start = 2;
            // The exponent is consumed only when a digit follows. In 1.5e-3 the digit sits two
            // characters after the "e", so the offset moves past "e-". A pandas "2e" keeps its "e"
            // unread and is refused below as a malformed number.
            if (ascii_digit((unsigned char)peek(exponent_start))) {
                offset_ += exponent_start;
                while (ascii_digit((unsigned char)peek())) ++offset_;
            } else if (spark_) {
                refuse("a malformed number", begin);
            }
        }
        // the interpreter refuses an integer written with leading zeros (0123)
        if (!spark_ && text_[begin] == '0' && offset_ - begin > 1 &&
            text_.find_first_not_of("0123456789", begin) >= offset_ &&
            text_.find_first_not_of('0', begin) < offset_)
            refuse("the number '" + text_.substr(begin, offset_ - begin) + "' (leading zeros are not allowed)", begin);
        // Also catches a second dot: "1.2.3" stops after "1.2" and is refused as a whole.
        if (continues_name((unsigned char)peek()) || peek() == '.') {
            // a suffix (1L, 2D, 3BD) or a name glued to the number
            if (spark_) refuse("a malformed number", begin);
            // the whole run of letters, digits and dots, so that the message
            // shows the token as written (and never a part of a character)
            while (continues_name((unsigned char)peek()) || peek() == '.') ++offset_;
            refuse("the malformed number '" + text_.substr(begin, offset_ - begin) + "'", begin);
        }
        return Token{Tok::Number, begin, offset_, text_.substr(begin, offset_ - begin)};
    }

    // Returns the decoded text as the token's value, without its quotes. The original spelling
    // stays reachable through the span.
    Token pandas_string() {
        const size_t begin = offset_;
        const char quote = text_[offset_];
        // Has to come before the scan, which would read the first two quotes of a triple-quoted
        // string as a complete empty string. A plain "" passes, since its third character is no
        // quote.
        if (peek(1) == quote && peek(2) == quote) refuse("a triple-quoted string", begin);
        ++offset_;
        std::string value;
        bool exact = true;
        while (true) {
            if (offset_ >= text_.size() || text_[offset_] == '\n' || text_[offset_] == '\r')
                refuse("an unterminated string", begin);
            const char character = text_[offset_];
            if (character == quote) {
                ++offset_;
                break;
            }
            if (character == '\\') {
                if (offset_ + 1 >= text_.size()) refuse("an unterminated string", begin);
                const char escaped = text_[offset_ + 1];
                // the usual one-character escapes; anything else is kept as written
                switch (escaped) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': value += '\\'; break;
                    case '\'': value += '\''; break;
                    case '"': value += '"'; break;
                    default:
                        value += '\\';
                        value += escaped;
                        // Marks that the value is not what the evaluator will see: "\x41" yields
                        // the four characters \x41 here, not the letter A.
                        exact = false;
                }
                offset_ += 2;
                continue;
            }
            value += character;
            ++offset_;
        }
        Token token{Tok::String, begin, offset_, value};
        token.exact = exact;
        return token;
    }

    // Finds the end of the literal without decoding anything; the value keeps its quotes, and
    // literal_token() strips them. Line breaks may stand inside. A doubled quote does not continue
    // the literal: 'a''b' gives two string tokens, and the parser refuses the second.
    Token spark_string() {
        const size_t begin = offset_;
        const char quote = text_[offset_++];
        while (offset_ < text_.size()) {
            const char character = text_[offset_];
            if (character == '\\') {
                if (offset_ + 1 >= text_.size()) break;
                // Skips the backslash together with the byte after it, so the escaped quote in
                // 'it\'s' does not close the literal.
                offset_ += 2;
                continue;
            }
            ++offset_;
            if (character == quote) return Token{Tok::String, begin, offset_, text_.substr(begin, offset_ - begin)};
        }
        refuse("an unterminated text literal", begin);
    }

    Token pandas_quoted() {
        const size_t begin = offset_;
        ++offset_;
        // The first backtick ends the name: this dialect has no way to escape one inside.
        const size_t close = text_.find('`', offset_);
        if (close == std::string::npos) refuse("an unterminated `quoted name`", begin);
        const std::string name = text_.substr(offset_, close - offset_);
        if (name.empty()) refuse("an empty `quoted name`", begin);
        if (name.find_first_of("\n\r") != std::string::npos) refuse("a line break inside a `quoted name`", begin);
        // see is_quotable_name: a quote would move the name's end, '#' start a comment
        const size_t stray = name.find_first_of(std::string("'\"#\0", 4));
        if (stray != std::string::npos)
            refuse(std::string(name[stray] == '#' ? "the character '#'" : "a quote") + " inside a `quoted name`",
                   offset_ + stray);
        size_t at = 0;
        const std::string unreadable = unreadable_name_character(name, at);
        if (!unreadable.empty()) refuse(unreadable + " inside a `quoted name`", offset_ + at);
        offset_ = close + 1;
        return Token{Tok::Quoted, begin, offset_, name};
    }

    // A doubled backtick stands for one inside the name, the reverse of quote_spark_identifier:
    // `a``b` is read as a`b. The value is the plain name, without quotes or doubling.
    Token spark_quoted() {
        const size_t begin = offset_;
        ++offset_;
        std::string name;
        while (offset_ < text_.size()) {
            const char character = text_[offset_++];
            if (character == '`') {
                if (peek() == '`') {
                    name.push_back('`');
                    ++offset_;
                    continue;
                }
                if (name.empty()) refuse("an empty quoted name", begin);
                return Token{Tok::Quoted, begin, offset_, name};
            }
            name.push_back(character);
        }
        refuse("an unterminated quoted name", begin);
    }
};

// ---------------------------------------------------------------- parser

// What an operand is, for the legacy column form.
enum class Shape { Other, String, Literal };

// A literal in parentheses is a Group and so counts as Other: ("age") > 5 is not taken for the
// legacy form.
Shape shape_of(const Node &node) {
    if (node.kind == NodeKind::Text) return Shape::String;
    if (node.kind == NodeKind::Number || node.kind == NodeKind::Constant) return Shape::Literal;
    return Shape::Other;
}

// Descends from the loosest operator to the tightest: or, and, not, comparison or predicate,
// operand. Each reading method is entered with the cursor on its first token and leaves it just
// past its last. A refusal throws, so no method hands back a half-built node, and a parser that
// has thrown is not used again.
class Parser {
public:
    Parser(const std::string &text, std::vector<Token> tokens, const ConditionOptions &options)
        : text_(text),
          tokens_(std::move(tokens)),
          spark_(options.dialect == Dialect::Spark),
          legacy_(options.legacy_columns && !spark_),
          arithmetic_(options.arithmetic && !spark_) {}

    // byte spans of the string literals that name columns in the legacy form
    std::vector<std::pair<size_t, size_t>> legacy_columns;
    // Each column reference in reading order, repeats included.
    std::vector<std::string> names;

    bool blank() const { return tokens_.front().kind == Tok::End; }

    Node run() {
        Node tree = or_expr();
        // A tree may be complete while tokens remain, as in "a == 1)" or "a == 1 b"; without this
        // test the rest would be dropped silently.
        if (current().kind != Tok::End) unexpected();
        return tree;
    }

private:
    const std::string &text_;
    std::vector<Token> tokens_;
    size_t next_ = 0;
    // Declared before the two flags below because their initializers read it, and members are
    // initialised in order of declaration.
    bool spark_;
    bool legacy_;
    bool arithmetic_;
    int depth_ = 0;

    // No bound check: the cursor moves on only after the token under it was found not to be End.
    const Token &current() const { return tokens_[next_]; }
    // Looking past the end gives the End token again.
    const Token &ahead(size_t k) const { return tokens_[std::min(next_ + k, tokens_.size() - 1)]; }
    bool at(Tok kind) const { return current().kind == kind; }
    bool at_const(const char *word) const { return at(Tok::Const) && current().value == word; }

    // Callers that do not know the end yet pass 0 and set it once the last child has been read.
    static Node node(NodeKind kind, size_t begin, size_t end) {
        Node out;
        out.kind = kind;
        out.begin = begin;
        out.end = end;
        return out;
    }
    // The end of the token just consumed, for a construct such as IS NULL whose last word is no
    // child node.
    size_t last_end() const { return next_ ? tokens_[next_ - 1].end : 0; }

    // ---- refusals

    [[noreturn]] void unexpected() const {
        const Token &t = current();
        // End has no text or useful position of its own, so it is told apart before the messages
        // that quote the token.
        if (t.kind == Tok::End) throw Refused{"it ends before the condition is complete"};
        if ((t.kind == Tok::Minus || t.kind == Tok::Plus) && !arithmetic_)
            throw Refused{"the operator '" + t.value + "' (arithmetic is not allowed)" + position_note(text_, t.begin)};
        if (t.kind == Tok::RParen) throw Refused{"an unbalanced ')'" + position_note(text_, t.begin)};
        throw Refused{"the unexpected '" + t.value + "'" + position_note(text_, t.begin)};
    }

    // both dialects refuse the faults they share in the same words (a text
    // that ends too early, a stray token, an unclosed parenthesis ...)
    [[noreturn]] void refuse_here(const std::string &why) const {
        if (at(Tok::End)) throw Refused{"it ends before the condition is complete"};
        throw Refused{why + position_note(text_, current().begin)};
    }

    // pandas: one more level of nesting at token t, refused past the limit
    void enter(const Token &t, const char *what) {
        // Level 200 passes and level 201 is refused. Whoever calls this lowers depth_ again after
        // the nested part; after a throw that does not matter, since the parser is discarded.
        if (++depth_ > kMaxDepth) throw Refused{std::string("too deeply nested ") + what + position_note(text_, t.begin)};
    }

    // Spark: one more level of nesting, refused at the token that follows
    void descend() {
        // Called after the opening token was consumed, so the position reported is that of the
        // token inside, or the text is said to end too early.
        if (++depth_ > kMaxDepth) refuse_here("the condition nests too deeply");
    }

    // ---- both dialects

    Node joined(NodeKind kind, Tok joiner, Node (Parser::*part)()) {
        // One loop serves both "or" and "and"; the member pointer names the next tighter level. A
        // single part is returned as it is, so a joined node has at least two children. The result
        // is flat: a or b or c is one node with three children and two operators.
        Node first = (this->*part)();
        if (!at(joiner)) return first;
        Node out = node(kind, first.begin, 0);
        out.children.push_back(std::move(first));
        while (at(joiner)) {
            // Operator i stands between children i and i + 1. Keeping the spelling lets the
            // printer give back "&" or "and" as it was read.
            out.ops.push_back(current().value);
            ++next_;
            out.children.push_back((this->*part)());
        }
        out.end = out.children.back().end;
        return out;
    }

    // "or" joins parts already joined by "and", so a or b and c becomes AnyOf(a, AllOf(b, c)).
    Node or_expr() { return joined(NodeKind::AnyOf, Tok::Or, &Parser::and_expr); }
    Node and_expr() { return joined(NodeKind::AllOf, Tok::And, &Parser::not_expr); }

    // The negation covers the whole comparison after it: not a == 1 is Not around a Compare. It
    // calls itself, so not not a nests twice, and each level counts towards the limit.
    Node not_expr() {
        const Token t = current();
        if (spark_ ? (at(Tok::Not) || at(Tok::Bang)) : at(Tok::Not)) {
            if (!spark_) enter(t, "'not' operators");
            ++next_;
            if (spark_) descend();
            Node out = node(NodeKind::Not, t.begin, 0);
            out.ops.push_back(t.value);
            out.children.push_back(not_expr());
            out.end = out.children.back().end;
            --depth_;
            return out;
        }
        return spark_ ? predicate() : comparison();
    }

    Node column(const Token &t) {
        names.push_back(t.value);
        Node out = node(NodeKind::Column, t.begin, t.end);
        out.value = t.value;
        // Tells the printer whether the name stood between backticks; 0 means it was bare.
        out.quote = t.kind == Tok::Quoted ? '`' : 0;
        ++next_;
        return out;
    }

    // a literal token (after an optional sign, for numbers)
    Node literal_token() {
        const Token &first = current();
        // The caller has checked that a number follows the sign. The two are joined without what
        // stood between them: "- 5" has the value "-5", while its span still covers all three
        // characters.
        if (first.kind == Tok::Minus || first.kind == Tok::Plus) {
            ++next_;
            Node out = node(NodeKind::Number, first.begin, current().end);
            out.value = first.value + current().value;
            ++next_;
            return out;
        }
        Node out = node(first.kind == Tok::Number   ? NodeKind::Number
                        : first.kind == Tok::String ? NodeKind::Text
                                                    : NodeKind::Constant,
                        first.begin, first.end);
        out.value = first.value;
        if (first.kind == Tok::String) {
            out.quote = text_[first.begin];
            out.exact = first.exact;
            // The literal with its quotes and escapes; the printer prefers this to building one
            // from the value.
            out.written = text_.substr(first.begin, first.end - first.begin);
            // Spark: the text between the quotes, its escapes not decoded
            if (spark_) {
                out.value = out.written.substr(1, out.written.size() - 2);
                // Any backslash left in the text makes the value inexact, because nothing was
                // decoded: 'a\'b' has the value a\'b.
                out.exact = out.value.find('\\') == std::string::npos;
            }
        }
        ++next_;
        return out;
    }

    // Parentheses become a node of their own, so printing a parsed tree gives them back. The
    // opening token is kept because an unclosed parenthesis is reported at its start, not where
    // the text ran out.
    Node group(Node (Parser::*inside)()) {
        const Token open = current();
        ++next_;
        if (spark_) descend();
        else enter(open, "parentheses");
        Node out = node(NodeKind::Group, open.begin, 0);
        out.children.push_back((this->*inside)());
        if (!at(Tok::RParen)) {
            if (at(Tok::End)) throw Refused{"an unclosed '('" + position_note(text_, open.begin)};
            unexpected();
        }
        out.end = current().end;
        ++next_;
        --depth_;
        return out;
    }

    // ---- pandas

    Node comparison() {
        // Reads a Python comparison chain into one node: 1 < a <= 5 has three children and the
        // operators "<" and "<=". The left operand's shape and span are saved first, because the
        // node is moved away before the operator is known.
        Node left = unary();
        const Shape left_shape = shape_of(left);
        const std::pair<size_t, size_t> left_span{left.begin, left.end};
        Node out = node(NodeKind::Compare, left.begin, 0);
        out.children.push_back(std::move(left));
        bool first = true;
        while (true) {
            if (at(Tok::Cmp)) {
                out.ops.push_back(current().value);
                ++next_;
                Node right = unary();
                // Only the first pair can name a column by a string, and only against a literal:
                // "age" > 5 is marked, while "age" == b and b == "age" are not.
                if (first && legacy_ && left_shape == Shape::String && shape_of(right) != Shape::Other)
                    legacy_columns.push_back(left_span);
                out.children.push_back(std::move(right));
                first = false;
                continue;
            }
            if (at(Tok::In) || (at(Tok::Not) && ahead(1).kind == Tok::In)) {
                out.ops.push_back(at(Tok::In) ? "in" : "not in");
                // "not in" is two tokens, "in" is one.
                next_ += at(Tok::In) ? 1 : 2;
                out.children.push_back(list());
                if (first && legacy_ && left_shape == Shape::String) legacy_columns.push_back(left_span);
                // a membership test closes the comparison
            }
            break;
        }
        // Without an operator the operand itself is the result, so flag or (a == 1) gets no
        // Compare node around it.
        if (out.ops.empty()) return std::move(out.children.front());
        out.end = out.children.back().end;
        return out;
    }

    // Run after each operand so that f(x) and a[0] are refused by name and not as an unexpected
    // character.
    void no_call_or_subscript() const {
        const Token &t = current();
        if (t.kind == Tok::LParen) throw Refused{"a function call" + position_note(text_, t.begin)};
        if (t.kind == Tok::LBrack) throw Refused{"subscripting ('[')" + position_note(text_, t.begin)};
    }

    // With arithmetic, signs and "~" are read by signed_operand(). Without it "~" alone is a
    // prefix here, and it binds tighter than a comparison: ~a == 1 compares ~a with 1.
    Node unary() {
        if (arithmetic_) return arithmetic();
        if (at(Tok::Tilde)) return prefixed(NodeKind::Invert, "'~' operators", false, &Parser::unary);
        return bare_operand();
    }

    // The prefix operator at the current token applied to what `inner` reads
    // after it (`keep_op`: the operator's text is kept on the node).
    Node prefixed(NodeKind kind, const char *what, bool keep_op, Node (Parser::*inner)()) {
        const Token t = current();
        // Each prefix is one more recursive call, so a long run of them has to count towards the
        // nesting limit.
        enter(t, what);
        ++next_;
        Node out = node(kind, t.begin, 0);
        if (keep_op) out.ops.push_back(t.value);
        out.children.push_back((this->*inner)());
        out.end = out.children.back().end;
        --depth_;
        return out;
    }

    // An operand that no call or subscript follows.
    Node bare_operand() {
        Node out = operand();
        no_call_or_subscript();
        return out;
    }

    // The rules' operands joined by arithmetic operators.
    Node arithmetic() {
        // Operators are collected from left to right into one flat node, whatever their
        // precedence: a + b * c has three children and the operators "+" and "*". Code that needs
        // the order of evaluation cannot read it off the tree.
        Node first = signed_operand();
        if (!(at(Tok::Arith) || at(Tok::Minus) || at(Tok::Plus))) return first;
        Node out = node(NodeKind::Arithmetic, first.begin, 0);
        out.children.push_back(std::move(first));
        while (at(Tok::Arith) || at(Tok::Minus) || at(Tok::Plus)) {
            const Token op = current();
            out.ops.push_back(op.value);
            ++next_;
            out.children.push_back(signed_operand());
            // a text repeated or formatted by a number grows without bound
            // ("a" * 10 ** 12, "%0999999999d" % 1)
            const size_t last = out.children.size() - 1;
            // Checked as soon as the right operand is read, on both neighbours and everything
            // inside them: ("a" + b) * 3 is refused because its left group holds a text.
            if ((op.value == "*" || op.value == "%") &&
                (holds_text(out.children[last - 1]) || holds_text(out.children[last])))
                throw Refused{"the operator '" + op.value + "' on a text (repeating or formatting a text is not allowed)" +
                              position_note(text_, op.begin)};
        }
        out.end = out.children.back().end;
        return out;
    }

    // Whether a text literal stands anywhere in the operand (the tree's depth
    // is bounded by the nesting limit).
    static bool holds_text(const Node &operand) {
        if (operand.kind == NodeKind::Text) return true;
        for (const Node &child : operand.children)
            if (holds_text(child)) return true;
        return false;
    }

    // An operand of a rule with its signs and "~".
    Node signed_operand() {
        // In this mode -5 is a Sign node around the number 5, whereas without arithmetic
        // literal_token() makes it one Number. The call back into itself allows several prefixes,
        // as in -~a.
        if (at(Tok::Tilde) || at(Tok::Minus) || at(Tok::Plus))
            return prefixed(NodeKind::Sign, "unary operators", true, &Parser::signed_operand);
        return bare_operand();
    }

    Node operand() {
        const Token &t = current();
        switch (t.kind) {
            case Tok::Name:
            case Tok::Quoted:
                return column(t);
            case Tok::Number:
            case Tok::Const:
            case Tok::String:
                return literal_token();
            case Tok::Minus:
            case Tok::Plus:
                // A sign is accepted here only as part of a number literal, so a == -5 is read and
                // a == -b is refused.
                if (ahead(1).kind == Tok::Number && !arithmetic_) return literal_token();
                throw Refused{"the operator '" + t.value + "' (arithmetic is not allowed)" +
                              position_note(text_, t.begin)};
            case Tok::LParen:
                // Goes back to the loosest level, so parentheses may hold a whole condition and
                // not just a value.
                return group(&Parser::or_expr);
            case Tok::LBrack:
                throw Refused{"a list outside 'in' or 'not in'" + position_note(text_, t.begin)};
            default:
                unexpected();
        }
    }

    // A column name, a nested list or an expression is refused here. A signed number stays a
    // single literal, also where arithmetic is allowed.
    Node literal_in_list() {
        const Token &t = current();
        if (t.kind == Tok::Number || t.kind == Tok::String || t.kind == Tok::Const) return literal_token();
        if ((t.kind == Tok::Minus || t.kind == Tok::Plus) && ahead(1).kind == Tok::Number) return literal_token();
        if (t.kind == Tok::End) unexpected();
        throw Refused{"'" + t.value + "' in a list (lists may hold literal values only)" + position_note(text_, t.begin)};
    }

    Node list() {
        const Token open = current();
        // Parentheses hold a list only where arithmetic is allowed; elsewhere "in" accepts square
        // brackets alone.
        const bool tuple = arithmetic_ && open.kind == Tok::LParen;
        if (open.kind != Tok::LBrack && !tuple) {
            if (open.kind == Tok::End) unexpected();
            throw Refused{"'in' without a list of values" + position_note(text_, open.begin)};
        }
        const Tok close = tuple ? Tok::RParen : Tok::RBrack;
        Node out = node(NodeKind::List, open.begin, 0);
        out.tuple = tuple;
        ++next_;
        // The closing bracket is tested before each value, so an empty list and a comma after the
        // last value both pass. Two values without a comma are refused below.
        while (!at(close)) {
            out.children.push_back(literal_in_list());
            if (at(Tok::Comma)) {
                ++next_;
                continue;
            }
            if (at(close)) break;
            if (at(Tok::End))
                throw Refused{std::string("an unclosed '") + (tuple ? "(" : "[") + "'" + position_note(text_, open.begin)};
            unexpected();
        }
        out.end = current().end;
        ++next_;
        return out;
    }

    // ---- Spark

    void expect(Tok kind, const char *word) {
        // For a constant the word has to match as well, which refuses a IS TRUE; for other kinds
        // the word serves the message alone.
        if (!(at(kind) && (kind != Tok::Const || current().value == word)))
            refuse_here(std::string("expected ") + word);
        ++next_;
    }

    // Reads an operand and at most one test on it. A second comparison, as in a < b < c, is left
    // unread and refused by whoever expected the condition to end.
    Node predicate() {
        Node left = spark_operand();
        const size_t begin = left.begin;
        if (at(Tok::Cmp)) {
            Node out = node(NodeKind::Compare, begin, 0);
            out.ops.push_back(current().value);
            ++next_;
            out.children.push_back(std::move(left));
            out.children.push_back(spark_operand());
            out.end = out.children.back().end;
            return out;
        }
        if (at(Tok::Is)) {
            ++next_;
            Node out = node(NodeKind::IsNull, begin, 0);
            if (at(Tok::Not)) {
                out.negated = true;
                ++next_;
            }
            expect(Tok::Const, "NULL");
            out.children.push_back(std::move(left));
            // The last word is NULL, which is not a child, so the end comes from the token list.
            out.end = last_end();
            return out;
        }
        bool negated = false;
        // NOT is consumed only when the next word shows that it belongs to this test. Otherwise it
        // stays where it is, and the caller refuses it.
        if (at(Tok::Not) && (ahead(1).kind == Tok::In || ahead(1).kind == Tok::Between)) {
            ++next_;
            negated = true;
        }
        if (at(Tok::In)) {
            ++next_;
            Node out = node(NodeKind::Compare, begin, 0);
            // Written in lower case whatever the text used, the same words the pandas side stores,
            // so later steps such as the clash search need to know one spelling.
            out.ops.push_back(negated ? "not in" : "in");
            out.children.push_back(std::move(left));
            out.children.push_back(in_list());
            out.end = out.children.back().end;
            return out;
        }
        if (at(Tok::Between)) {
            ++next_;
            Node out = node(NodeKind::Between, begin, 0);
            out.negated = negated;
            out.children.push_back(std::move(left));
            out.children.push_back(spark_operand());
            // This AND belongs to BETWEEN and is consumed before and_expr() can see it: a BETWEEN
            // 1 AND 5 AND b = 2 joins a Between and a Compare.
            expect(Tok::And, "AND");
            out.children.push_back(spark_operand());
            out.end = out.children.back().end;
            return out;
        }
        if (negated) refuse_here("expected IN or BETWEEN");
        return left;
    }

    // Stricter than list(): at least one literal is required, and a comma must be followed by
    // another.
    Node in_list() {
        if (!at(Tok::LParen)) refuse_here("expected '(' after IN");
        Node out = node(NodeKind::List, current().begin, 0);
        out.tuple = true;
        ++next_;
        out.children.push_back(spark_literal());
        while (at(Tok::Comma)) {
            ++next_;
            out.children.push_back(spark_literal());
        }
        if (!at(Tok::RParen)) refuse_here("expected ')' closing the IN list");
        out.end = current().end;
        ++next_;
        return out;
    }

    // Looks without consuming. A sign counts only with a number right after it; any other sign
    // ends in the refusal of arithmetic.
    bool at_spark_literal() const {
        const Token &t = current();
        if (t.kind == Tok::Number || t.kind == Tok::String || t.kind == Tok::Const) return true;
        return (t.kind == Tok::Minus || t.kind == Tok::Plus) && ahead(1).kind == Tok::Number;
    }

    Node spark_literal() {
        if (!at_spark_literal()) refuse_here("expected a literal");
        return literal_token();
    }

    Node spark_operand() {
        const Token &t = current();
        if (t.kind == Tok::Name) {
            // Reported at the parenthesis, not at the name. The test comes before column() so that
            // a function's name does not enter the list of columns.
            if (ahead(1).kind == Tok::LParen) throw Refused{"a function call" + position_note(text_, ahead(1).begin)};
            return column(t);
        }
        if (t.kind == Tok::Quoted) return column(t);
        if (at_spark_literal()) return literal_token();
        if (t.kind == Tok::LParen) return group(&Parser::or_expr);
        unexpected();
    }
};

// Reads the text once, and a second time where strings had to be rewritten as column names. A
// refusal in either pass leaves by exception, so a returned verdict is an accepted one.
ConditionCheck read_pandas(const std::string &text, const ConditionOptions &options) {
    ConditionCheck verdict;
    verdict.rewritten = text;
    if (text.find('\0') != std::string::npos) throw Refused{"a NUL character"};
    Parser parser(text, Tokenizer(text, options).run(), options);
    // Tested before run(), which would refuse a text without tokens as incomplete.
    if (parser.blank()) {
        verdict.ok = true;
        verdict.empty = true;
        return verdict;
    }
    verdict.tree = parser.run();
    verdict.names = parser.names;
    if (!parser.legacy_columns.empty()) {
        // rewrite from the back so that earlier spans stay valid
        std::vector<std::pair<size_t, size_t>> spans = parser.legacy_columns;
        std::sort(spans.begin(), spans.end());
        std::string out = text;
        for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
            const std::string written = text.substr(span->first, span->second - span->first);
            // Tokenizes the literal alone to decode its escapes; the span holds exactly one
            // string, so the first token is the name. With it "unit price" > 5 becomes `unit
            // price` > 5.
            const std::string name = Tokenizer(written, options).run().front().value;
            // what a `quoted name` cannot hold
            if (name.empty() || name.find_first_of("`\n\r'\"#") != std::string::npos)
                throw Refused{"the column name " + written + " cannot be used" + position_note(text, span->first)};
            out.replace(span->first, span->second - span->first, "`" + name + "`");
        }
        // the evaluator gets the rewritten text: it is read again as it
        // stands, and its names and tree are the ones that text reads
        ConditionOptions plain = options;
        // Turned off so that strings left in the rewritten text are read as plain values and not
        // taken for columns again.
        plain.legacy_columns = false;
        Parser reread(out, Tokenizer(out, plain).run(), plain);
        verdict.tree = reread.run();
        verdict.rewritten = out;
        verdict.names = reread.names;
    }
    verdict.ok = true;
    return verdict;
}

ConditionCheck read_spark(const std::string &text, const ConditionOptions &options) {
    ConditionCheck verdict;
    verdict.rewritten = text;
    // A blank text is a valid, empty condition, settled before tokenizing because run() would
    // refuse it as incomplete.
    if (text.find_first_not_of(kBlanks) == std::string::npos) {
        verdict.ok = true;
        verdict.empty = true;
        return verdict;
    }
    if (text.find('\0') != std::string::npos) throw Refused{"a NUL character is not allowed"};
    // the SQL parser substitutes ${...} with session settings, inside literals too
    const size_t substitution = text.find("${");
    if (substitution != std::string::npos)
        throw Refused{"a variable substitution is not allowed" + position_note(text, substitution)};
    Parser parser(text, Tokenizer(text, options).run(), options);
    verdict.tree = parser.run();
    verdict.names = parser.names;
    verdict.ok = true;
    return verdict;
}

// ---------------------------------------------------------------- printer

int precedence(const Node &node) {
    // A higher number binds tighter. print() passes 2, 4 and 5 as literal floors, so a change to
    // this scale has to be made there as well. The default, 7, covers what needs no parentheses:
    // columns, literals, lists and groups.
    switch (node.kind) {
        case NodeKind::AnyOf: return 1;
        case NodeKind::AllOf: return 2;
        case NodeKind::Not: return 3;
        case NodeKind::Compare:
        case NodeKind::IsNull:
        case NodeKind::Between: return 4;
        case NodeKind::Arithmetic: return 5;
        case NodeKind::Invert:
        case NodeKind::Sign: return 6;
        default: return 7;
    }
}

void print(const Node &node, std::string &out);

// `child` in parentheses unless it binds tighter than `floor`
void print_operand(const Node &child, int floor, std::string &out) {
    // Equal precedence is wrapped too: a comparison inside a comparison needs its parentheses, as
    // (a < b) < c would otherwise print as a chain with another meaning.
    const bool wrap = precedence(child) <= floor;
    if (wrap) out += '(';
    print(child, out);
    if (wrap) out += ')';
}

// The children joined by `joiner`, or by the node's own operator where it is
// the sign form of the joiner ("&" for and, "|" for or), as read or built.
void print_joined(const Node &node, const char *joiner, const char *sign, std::string &out) {
    const int own = precedence(node);
    for (size_t i = 0; i < node.children.size(); ++i) {
        // The bound on ops covers a built node with fewer operators than joints; the word form is
        // used there. An operator that is neither the sign nor the word also prints as the word.
        if (i) out += i - 1 < node.ops.size() && node.ops[i - 1] == sign ? std::string(" ") + sign + " " : joiner;
        print_operand(node.children[i], own, out);
    }
}

void print(const Node &node, std::string &out) {
    switch (node.kind) {
        case NodeKind::AnyOf: print_joined(node, " or ", "|", out); return;
        case NodeKind::AllOf: print_joined(node, " and ", "&", out); return;
        case NodeKind::Not:
            out += "not ";
            // Floor 2 wraps "and" and "or" but leaves a nested negation bare, so not not a comes
            // out as it was read.
            print_operand(node.children.at(0), 2, out);
            return;
        case NodeKind::Invert:
        case NodeKind::Sign:
            out += node.kind == NodeKind::Invert ? "~" : node.ops.at(0);
            // Floor 5 wraps everything looser than a prefix: ~(a == 1) keeps its parentheses,
            // which a bare ~a == 1 would lose along with its meaning.
            print_operand(node.children.at(0), 5, out);
            return;
        case NodeKind::Compare:
            for (size_t i = 0; i < node.children.size(); ++i) {
                // at() throws std::out_of_range for a built node that has too few operators, where
                // plain indexing would read past the end.
                if (i) out += " " + node.ops.at(i - 1) + " ";
                print_operand(node.children[i], 4, out);
            }
            return;
        case NodeKind::Arithmetic:
            for (size_t i = 0; i < node.children.size(); ++i) {
                if (i) out += " " + node.ops.at(i - 1) + " ";
                // A nested Arithmetic is wrapped because a flat node does not show which part was
                // computed first.
                print_operand(node.children[i], 5, out);
            }
            return;
        case NodeKind::IsNull:
            print_operand(node.children.at(0), 4, out);
            out += node.negated ? " IS NOT NULL" : " IS NULL";
            return;
        case NodeKind::Between:
            print_operand(node.children.at(0), 4, out);
            out += node.negated ? " NOT BETWEEN " : " BETWEEN ";
            print_operand(node.children.at(1), 4, out);
            out += " AND ";
            print_operand(node.children.at(2), 4, out);
            return;
        case NodeKind::Group:
            out += '(';
            print(node.children.at(0), out);
            out += ')';
            return;
        case NodeKind::List:
            out += node.tuple ? '(' : '[';
            for (size_t i = 0; i < node.children.size(); ++i) {
                if (i) out += ", ";
                print(node.children[i], out);
            }
            if (node.tuple && node.children.size() == 1) out += ',';
            out += node.tuple ? ')' : ']';
            return;
        case NodeKind::Column:
            // A bare name is written unchecked. A quoted one has to pass is_quotable_name, or
            // printing throws with part of the text already appended.
            if (node.quote == 0) {
                out += node.value;
                return;
            }
            if (!is_quotable_name(node.value))
                throw std::invalid_argument("the column name cannot be written between backticks");
            out += '`' + node.value + '`';
            return;
        case NodeKind::Text:
            // A parsed literal is given back exactly as written, even where its escapes were not
            // decoded. A built one has no written form and is escaped from its value, in double
            // quotes unless it names another quote.
            out += node.written.empty() ? quote_text(node.value, node.quote ? node.quote : '"') : node.written;
            return;
        case NodeKind::Number:
        case NodeKind::Constant:
            out += node.value;
            return;
    }
}

}  // namespace

// ---------------------------------------------------------------- entry points

namespace {

// Turns a refusal into a fresh verdict with the reason and the unchanged text, so nothing of a
// partly read tree gets out. Other exceptions, such as a failed allocation, pass through.
ConditionCheck read_here(const std::string &text, const ConditionOptions &options) {
    try {
        return options.dialect == Dialect::Spark ? read_spark(text, options) : read_pandas(text, options);
    } catch (const Refused &refused) {
        ConditionCheck verdict;
        verdict.rewritten = text;
        verdict.error = refused.why;
        return verdict;
    }
}

// How many levels the parser may descend for the text at most: one per
// opening parenthesis or bracket, "~", "!" and word "not" (an over-count is
// harmless, it only sends the text to the reading thread below).
size_t nesting_bound(const std::string &text) {
    // Works on raw characters, before there are tokens, so those inside strings and names count as
    // well: a == "(((" gives 3.
    size_t levels = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char character = text[i];
        if (character == '(' || character == '[' || character == '~' || character == '!' || character == '-' ||
            character == '+')
            ++levels;
        else if (character == 'n' && text.compare(i, 3, "not") == 0)
            ++levels;
    }
    return levels;
}

// Shared by the caller and the reading thread without a lock: the caller waits in pthread_join and
// looks at the verdict and the failure only after that. The pointers stay valid for the same
// reason, as the caller's arguments outlive the wait.
struct Reading {
    const std::string *text;
    const ConditionOptions *options;
    ConditionCheck verdict;
    std::exception_ptr failure;
};

void *read_on_thread(void *argument) {
    Reading &reading = *static_cast<Reading *>(argument);
    try {
        reading.verdict = read_here(*reading.text, *reading.options);
    } catch (...) {
        // An exception that left a thread's start function would end the process; it is carried
        // over and thrown again by the caller.
        reading.failure = std::current_exception();
    }
    return nullptr;
}

// The parser descends once per level of nesting, a few kilobytes of stack
// each, and the nesting limit lets 200 levels through: more than a thread of
// small stack holds (a 512 KiB one does not). Texts that may nest deeper
// than a small stack takes are read on a thread of its own with a stack of
// known size, so the reading never depends on the caller's stack.
constexpr size_t kLevelsOnCallersStack = 24;
// 16 MiB, which leaves about 84 kB for each of the 200 levels the parser allows.
constexpr size_t kReadingStack = 16u << 20;

}  // namespace

ConditionCheck read_condition(const std::string &text, const ConditionOptions &options) {
    if (nesting_bound(text) <= kLevelsOnCallersStack) return read_here(text, options);
    Reading reading{&text, &options, ConditionCheck(), nullptr};
    pthread_attr_t attributes;
    pthread_t reader;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        // Both calls have to succeed. The attributes are destroyed either way, which does not
        // touch a thread already created with them.
        started = pthread_attr_setstacksize(&attributes, kReadingStack) == 0 &&
                  pthread_create(&reader, &attributes, &read_on_thread, &reading) == 0;
        pthread_attr_destroy(&attributes);
    }
    // Without a thread the text is not read on the caller's stack instead; the failure is an
    // exception and not a verdict, because it says nothing about the condition.
    if (!started) throw std::runtime_error("the condition could not be read: no thread could be started for it");
    pthread_join(reader, nullptr);
    if (reading.failure) std::rethrow_exception(reading.failure);
    // Moved explicitly: a member of a local object would otherwise be copied on return, the tree
    // included.
    return std::move(reading.verdict);
}

ConditionCheck check_condition(const std::string &text, bool legacy_columns) {
    ConditionOptions options;
    options.legacy_columns = legacy_columns;
    return read_condition(text, options);
}

ConditionCheck check_spark_condition(const std::string &text) {
    ConditionOptions options;
    options.dialect = Dialect::Spark;
    return read_condition(text, options);
}

// Counts a chain of n operands as n - 1 levels, as if its operators were nested one by one. In (a
// == 1) or b == 2 or c == 3 the first comparison counts 1, its group 2, and the two "or" bring it
// to 4.
size_t evaluation_depth(const Node &tree) {
    // the tree's own nesting is bounded by the parser, so this descent is too
    size_t deepest = 0;
    for (const Node &child : tree.children) deepest = std::max(deepest, evaluation_depth(child));
    switch (tree.kind) {
        case NodeKind::AnyOf:
        case NodeKind::AllOf:
        case NodeKind::Compare:
        case NodeKind::Arithmetic:
            // The empty case is split off because size() - 1 would wrap around to a huge unsigned
            // number.
            return deepest + (tree.children.empty() ? 0 : tree.children.size() - 1);
        case NodeKind::Not:
        case NodeKind::Invert:
        case NodeKind::Sign:
        case NodeKind::Group:
            return deepest + 1;
        default:
            return deepest;
    }
}

// An empty result means that the name can be used; is_quotable_name is that test, and the printer
// relies on it before writing a name between backticks.
std::string unquotable_name_reason(const std::string &name) {
    if (name.empty()) return "no character";
    // The length is given because the set holds a NUL in its middle; a string built without it
    // would stop there and miss the quotes and "#".
    const size_t stray = name.find_first_of(std::string("`\n\r\0'\"#", 7));
    if (stray != std::string::npos) {
        const char character = name[stray];
        if (character == '`') return "a backtick";
        if (character == '\n' || character == '\r') return "a line break";
        if (character == '\0') return "a NUL character";
        if (character == '#') return "the character '#'";
        return "a quote";
    }
    size_t at = 0;
    // The same check the tokenizer applies, so names accepted here are not refused there for a
    // character of this sort.
    return unreadable_name_character(name, at);
}

bool is_quotable_name(const std::string &name) { return unquotable_name_reason(name).empty(); }

// Doubling the backtick is what spark_quoted() undoes: a`b is written `a``b`. An empty name comes
// out as two backticks, which that reader refuses.
std::string quote_spark_identifier(const std::string &name) {
    std::string out = "`";
    for (char character : name) {
        out.push_back(character);
        if (character == '`') out.push_back('`');
    }
    out.push_back('`');
    return out;
}

std::string quote_text(const std::string &value, char quote) {
    static const char digits[] = "0123456789abcdef";
    std::string literal(1, quote);
    auto hex = [&](unsigned code, int width) {
        literal += width == 2 ? "\\x" : "\\u";
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) literal += digits[(code >> shift) & 0xF];
    };
    for (size_t i = 0; i < value.size();) {
        const unsigned char lead = (unsigned char)value[i];
        // Length 0 marks a byte that cannot start a character. Unlike the name check, which steps
        // over such bytes, this function throws, since the literal has to stand for the value
        // exactly.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > value.size())
            throw std::invalid_argument("the text of a literal is not UTF-8");
        unsigned code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char follow = (unsigned char)value[i + k];
            if ((follow & 0xC0) != 0x80) throw std::invalid_argument("the text of a literal is not UTF-8");
            code = (code << 6) | (follow & 0x3F);
        }
        // Escapes the backslash and the surrounding quote; the other kind of quote stays as it is.
        // Characters that would break or hide in a line are written as codes, and the rest is
        // copied byte for byte.
        if (code == '\\') literal += "\\\\";
        else if (code == (unsigned char)quote) literal += std::string("\\") + quote;
        else if (code == '\n') literal += "\\n";
        else if (code == '\r') literal += "\\r";
        else if (code == '\t') literal += "\\t";
        else if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) hex(code, 2);
        else if (code == 0x2028 || code == 0x2029 || (code >= 0xD800 && code <= 0xDFFF)) hex(code, 4);
        else literal.append(value, i, length);
        i += length;
    }
    return literal + quote;
}

Node column_node(const std::string &name) {
    Node out;
    out.kind = NodeKind::Column;
    out.value = name;
    // Built names are marked as quoted, so the printer checks them and puts them between backticks
    // even where a bare name would do.
    out.quote = '`';
    return out;
}

Node number_node(const std::string &written) {
    Node out;
    out.kind = NodeKind::Number;
    // Kept as text and printed unchanged; nothing here checks that it is a number.
    out.value = written;
    return out;
}

// No written form is set, which makes the printer escape the value itself.
Node text_node(const std::string &value, char quote) {
    Node out;
    out.kind = NodeKind::Text;
    out.value = value;
    out.quote = quote;
    return out;
}

Node constant_node(const std::string &word) {
    Node out;
    out.kind = NodeKind::Constant;
    out.value = word;
    return out;
}

// Operator i stands between operands i and i + 1, hence the size check: three operands with "<"
// and "<=" print as a < b <= c. An empty list of operands throws too.
Node chain(std::vector<Node> operands, std::vector<std::string> ops) {
    if (operands.size() != ops.size() + 1) throw std::invalid_argument("a comparison chain needs one more operand than operators");
    Node out;
    out.kind = NodeKind::Compare;
    out.children = std::move(operands);
    out.ops = std::move(ops);
    return out;
}

Node comparison(Node left, const std::string &op, Node right) {
    // Filled by push_back because a braced list would copy both nodes with all their children.
    std::vector<Node> operands;
    operands.push_back(std::move(left));
    operands.push_back(std::move(right));
    return chain(std::move(operands), {op});
}

Node list_node(std::vector<Node> values) {
    Node out;
    out.kind = NodeKind::List;
    out.children = std::move(values);
    return out;
}

Node membership(Node subject, std::vector<Node> values, bool negated) {
    // Uses the operator words the parser stores, so built and parsed membership tests look alike
    // to the clash search.
    return comparison(std::move(subject), negated ? "not in" : "in", list_node(std::move(values)));
}

Node group_node(Node inner) {
    Node out;
    out.kind = NodeKind::Group;
    out.children.push_back(std::move(inner));
    return out;
}

Node joined_node(NodeKind kind, std::vector<Node> parts, const std::string &op) {
    if (kind != NodeKind::AllOf && kind != NodeKind::AnyOf) throw std::invalid_argument("only and and or join parts");
    Node out;
    out.kind = kind;
    out.children = std::move(parts);
    // One operator fewer than parts, and none for an empty list, where size() - 1 would wrap
    // around. "&" or "|" gives the sign form if it fits the kind.
    out.ops.assign(out.children.empty() ? 0 : out.children.size() - 1, op);
    return out;
}

Node negation(Node operand) {
    Node out;
    out.kind = NodeKind::Not;
    // Stored to match a parsed negation; the printer writes "not" without looking at it.
    out.ops.push_back("not");
    out.children.push_back(std::move(operand));
    return out;
}

// Takes apart parts that are themselves AllOf, one level deep, because the printer would put a
// nested one in parentheses: AllOf(a, b) and c give a and b and c. A part inside a Group is left
// whole.
Node all_of(std::vector<Node> parts) {
    Node out;
    out.kind = NodeKind::AllOf;
    for (Node &part : parts) {
        if (part.kind == NodeKind::AllOf) {
            for (Node &inner : part.children) out.children.push_back(std::move(inner));
        } else {
            out.children.push_back(std::move(part));
        }
    }
    // A single part is returned itself, with no joint around it. No parts at all give an empty
    // AllOf, which prints as an empty text.
    if (out.children.size() == 1) return std::move(out.children.front());
    // Each joint is written anew as "and", so an "&" inside a flattened part is not kept.
    out.ops.assign(out.children.empty() ? 0 : out.children.size() - 1, "and");
    return out;
}

std::string print_condition(const Node &tree) {
    std::string out;
    print(tree, out);
    return out;
}

// ---------------------------------------------------------------- kinds

ValueKind literal_kind(const Node &node) {
    if (node.kind == NodeKind::Number) return ValueKind::Numbers;
    if (node.kind == NodeKind::Text) return ValueKind::Text;
    if (node.kind == NodeKind::Constant) {
        std::string word;
        // Lower-cased because the dialects spell the constants differently, True and TRUE.
        for (char c : node.value) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "true" || word == "false") return ValueKind::Truth;
    }
    // None and NULL end here, as do columns and expressions. The clash search skips this kind, so
    // a comparison with a missing value is not reported.
    return ValueKind::Other;
}

namespace {

// Truth values and numbers compare as numbers (True is 1).
bool same_kind(ValueKind a, ValueKind b) {
    auto numeric = [](ValueKind kind) { return kind == ValueKind::Numbers || kind == ValueKind::Truth; };
    return a == b || (numeric(a) && numeric(b));
}

bool is_order_op(const std::string &op) { return op == "<" || op == "<=" || op == ">" || op == ">="; }

// Collects pointers into the tree it walks, not copies. The tree has to outlive the result and
// stay unchanged while the result is in use.
struct ClashFinder {
    const std::function<ValueKind(const std::string &)> &kind_of;
    std::vector<KindClash> found;

    // `column` compared by `op` with `literal`, when one is a column and the
    // other a literal of the other kind
    void pair(const Node &comparison, const Node &left, const Node &right, const std::string &op, bool ordered) {
        const bool column_left = left.kind == NodeKind::Column;
        const Node &column = column_left ? left : right;
        const Node &literal = column_left ? right : left;
        // Reached with neither side a column, since the choice above falls back to the right one.
        // With two columns the second is treated as the literal, has the kind Other and is dropped
        // at the next test.
        if (column.kind != NodeKind::Column) return;
        const ValueKind given = literal_kind(literal);
        if (given == ValueKind::Other) return;
        // Asked only once the literal has a kind of its own, so the callback is not called for
        // comparisons that cannot clash.
        const ValueKind held = kind_of(column.value);
        // A column of unknown kind is not reported. Truth values against numbers pass; numbers
        // against a text, or dates against a text, are clashes.
        if (held == ValueKind::Other || same_kind(held, given)) return;
        found.push_back(KindClash{&comparison, &column, &literal, op, held, ordered});
    }

    // the tree's nesting is bounded by the parser, so this descent is too
    void walk(const Node &node) {
        if (node.kind == NodeKind::Compare) {
            // Looks at neighbours in a chain: 1 < a <= "x" pairs 1 with a, then a with "x". The
            // second bound covers built nodes with more operators than operands.
            for (size_t i = 0; i < node.ops.size() && i + 1 < node.children.size(); ++i) {
                const std::string &op = node.ops[i];
                const Node &right = node.children[i + 1];
                if (op == "in" || op == "not in") {
                    // Each item of the list is compared with the column by itself, so one
                    // membership test can yield several clashes. None of them is marked as
                    // ordered.
                    if (right.kind == NodeKind::List)
                        for (const Node &item : right.children) pair(node, node.children[i], item, op, false);
                } else {
                    pair(node, node.children[i], right, op, is_order_op(op));
                }
            }
        } else if (node.kind == NodeKind::Between && node.children.size() == 3) {
            // Both bounds are paired with the tested operand, and each can clash. They count as
            // ordered, since a range test depends on the order of the values.
            const std::string op = node.negated ? "NOT BETWEEN" : "BETWEEN";
            pair(node, node.children[0], node.children[1], op, true);
            pair(node, node.children[0], node.children[2], op, true);
        }
        // Goes on below every node, so conditions inside groups and negations are found too;
        // clashes of a node come before those of its children.
        for (const Node &child : node.children) walk(child);
    }
};

}  // namespace

std::vector<KindClash> kind_clashes(const Node &tree, const std::function<ValueKind(const std::string &)> &kind_of) {
    ClashFinder finder{kind_of, {}};
    finder.walk(tree);
    // Moved explicitly, as a member of a local object is not moved on return by itself.
    return std::move(finder.found);
}

const char *kind_words(ValueKind kind) {
    switch (kind) {
        case ValueKind::Numbers: return "numbers";
        case ValueKind::Text: return "text";
        case ValueKind::Truth: return "truth values";
        case ValueKind::Moments: return "dates and times";
        // Covers Other and any value outside the enumerators, so the result is not null.
        default: return "values";
    }
}

}  // namespace kernels
}  // namespace zq
