// Checker of segment condition texts: a tokenizer and a recursive-descent
// parser over the row-filter language described in condition_parser.h.
#include "kernels/condition_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zq {
namespace kernels {

namespace {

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
    End,
};

struct Token {
    Tok kind;
    size_t begin, end;  // byte span in the text
    std::string value;  // name, quoted name, decoded string, operator text
};

struct Refused {
    std::string why;
};

const char *const kKeywords[] = {"as",    "assert", "async",    "await",  "break",  "class", "continue",
                                 "def",   "del",    "elif",     "else",   "except", "finally", "for",
                                 "from",  "global", "if",       "import", "is",     "lambda", "nonlocal",
                                 "pass",  "raise",  "return",   "try",    "while",  "with",  "yield"};

bool ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool ident_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Nesting of parentheses, "not" and "~" together: the parser descends once per
// level, so the limit bounds its stack whatever the text holds.
constexpr int kMaxDepth = 200;

// " at position N": N counts characters (code points) from 1, as the caller
// sees the text, not bytes of its UTF-8 form.
std::string at(const std::string &s, size_t pos) {
    size_t chars = 0;
    for (size_t i = 0; i < pos && i < s.size(); ++i)
        if (((unsigned char)s[i] & 0xC0) != 0x80) ++chars;
    return " at position " + std::to_string(chars + 1);
}

class Tokenizer {
public:
    explicit Tokenizer(const std::string &s) : s_(s) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        while (true) {
            skip_blanks();
            if (i_ >= s_.size()) {
                out.push_back(Token{Tok::End, i_, i_, ""});
                return out;
            }
            out.push_back(next());
        }
    }

private:
    const std::string &s_;
    size_t i_ = 0;

    void skip_blanks() {
        while (i_ < s_.size() && std::strchr(" \t\r\n\f\v", s_[i_]) && s_[i_] != '\0') ++i_;
    }
    char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

    Token simple(Tok k, size_t n) {
        Token t{k, i_, i_ + n, s_.substr(i_, n)};
        i_ += n;
        return t;
    }

    Token next() {
        const size_t b = i_;
        const unsigned char c = (unsigned char)s_[i_];
        if (ident_start(c)) return word();
        if (std::isdigit(c) || (c == '.' && std::isdigit((unsigned char)peek(1)))) return number();
        switch (c) {
            case '"':
            case '\'':
                return string();
            case '`':
                return quoted();
            case '=':
                if (peek(1) == '=') return simple(Tok::Cmp, 2);
                throw Refused{"an assignment ('=')" + at(s_, b)};
            case '!':
                if (peek(1) == '=') return simple(Tok::Cmp, 2);
                throw Refused{"the character '!'" + at(s_, b)};
            case '<':
            case '>':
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
            case '.': throw Refused{"attribute access ('.')" + at(s_, b)};
            case '@': throw Refused{"a reference to a variable ('@')" + at(s_, b)};
            case '*':
            case '/':
            case '%':
            case '^':
                throw Refused{std::string("the operator '") + (char)c + "' (arithmetic is not allowed)" + at(s_, b)};
            case '{':
            case '}':
                throw Refused{std::string("the character '") + (char)c + "' (sets and dictionaries are not allowed)" +
                              at(s_, b)};
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) throw Refused{"a control character" + at(s_, b)};
        throw Refused{std::string("the character '") + (char)c + "'" + at(s_, b)};
    }

    Token word() {
        const size_t b = i_;
        while (i_ < s_.size() && ident_char((unsigned char)s_[i_])) ++i_;
        std::string w = s_.substr(b, i_ - b);
        if (peek() == '"' || peek() == '\'')
            throw Refused{"the string prefix '" + w + "'" + at(s_, b)};
        if (w == "and") return Token{Tok::And, b, i_, w};
        if (w == "or") return Token{Tok::Or, b, i_, w};
        if (w == "not") return Token{Tok::Not, b, i_, w};
        if (w == "in") return Token{Tok::In, b, i_, w};
        if (w == "True" || w == "False" || w == "None") return Token{Tok::Const, b, i_, w};
        for (const char *k : kKeywords)
            if (w == k) throw Refused{"the keyword '" + w + "'" + at(s_, b)};
        if (w.size() >= 2 && w[0] == '_' && w[1] == '_')
            throw Refused{"the name '" + w + "' (names that begin with two underscores are not allowed)" + at(s_, b)};
        return Token{Tok::Name, b, i_, w};
    }

    Token number() {
        const size_t b = i_;
        while (std::isdigit((unsigned char)peek())) ++i_;
        if (peek() == '.') {
            ++i_;
            while (std::isdigit((unsigned char)peek())) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            size_t k = 1;
            if (peek(1) == '+' || peek(1) == '-') k = 2;
            if (std::isdigit((unsigned char)peek(k))) {
                i_ += k;
                while (std::isdigit((unsigned char)peek())) ++i_;
            }
        }
        if (ident_char((unsigned char)peek()) || peek() == '.') {
            // the whole run of letters, digits and dots, so that the message
            // shows the token as written (and never a part of a character)
            while (ident_char((unsigned char)peek()) || peek() == '.') ++i_;
            throw Refused{"the malformed number '" + s_.substr(b, i_ - b) + "'" + at(s_, b)};
        }
        return Token{Tok::Number, b, i_, s_.substr(b, i_ - b)};
    }

    Token string() {
        const size_t b = i_;
        const char q = s_[i_];
        if (peek(1) == q && peek(2) == q) throw Refused{"a triple-quoted string" + at(s_, b)};
        ++i_;
        std::string value;
        while (true) {
            if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '\r')
                throw Refused{"an unterminated string" + at(s_, b)};
            char c = s_[i_];
            if (c == q) {
                ++i_;
                break;
            }
            if (c == '\\') {
                if (i_ + 1 >= s_.size()) throw Refused{"an unterminated string" + at(s_, b)};
                char e = s_[i_ + 1];
                // the usual one-character escapes; anything else is kept as written
                switch (e) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': value += '\\'; break;
                    case '\'': value += '\''; break;
                    case '"': value += '"'; break;
                    default:
                        value += '\\';
                        value += e;
                }
                i_ += 2;
                continue;
            }
            value += c;
            ++i_;
        }
        return Token{Tok::String, b, i_, value};
    }

    Token quoted() {
        const size_t b = i_;
        ++i_;
        size_t close = s_.find('`', i_);
        if (close == std::string::npos) throw Refused{"an unterminated `quoted name`" + at(s_, b)};
        std::string name = s_.substr(i_, close - i_);
        if (name.empty()) throw Refused{"an empty `quoted name`" + at(s_, b)};
        if (name.find('\n') != std::string::npos || name.find('\r') != std::string::npos)
            throw Refused{"a line break inside a `quoted name`" + at(s_, b)};
        i_ = close + 1;
        return Token{Tok::Quoted, b, i_, name};
    }
};

// What an operand turned out to be, for the legacy column form.
enum class Shape { Other, String, Literal };

class Parser {
public:
    Parser(const std::string &s, std::vector<Token> toks, bool legacy)
        : s_(s), t_(std::move(toks)), legacy_(legacy) {}

    std::vector<size_t> legacy_columns;  // token indices of quoted column names
    std::vector<std::string> names;

    void run() {
        if (t_[0].kind == Tok::End) return;
        or_expr();
        if (cur().kind != Tok::End) unexpected();
    }

    const std::vector<Token> &tokens() const { return t_; }

private:
    const std::string &s_;
    std::vector<Token> t_;
    size_t p_ = 0;
    bool legacy_;
    int depth_ = 0;

    const Token &cur() const { return t_[p_]; }
    const Token &look(size_t k) const { return t_[std::min(p_ + k, t_.size() - 1)]; }

    [[noreturn]] void unexpected() const {
        const Token &t = cur();
        if (t.kind == Tok::End) throw Refused{"it ends before the condition is complete"};
        if (t.kind == Tok::Minus || t.kind == Tok::Plus)
            throw Refused{"the operator '" + t.value + "' (arithmetic is not allowed)" + at(s_, t.begin)};
        if (t.kind == Tok::RParen) throw Refused{"an unbalanced ')'" + at(s_, t.begin)};
        throw Refused{"the unexpected '" + t.value + "'" + at(s_, t.begin)};
    }

    void or_expr() {
        and_expr();
        while (cur().kind == Tok::Or) {
            ++p_;
            and_expr();
        }
    }

    void and_expr() {
        not_expr();
        while (cur().kind == Tok::And) {
            ++p_;
            not_expr();
        }
    }

    // one more level of nesting at token t, refused past the limit
    void enter(const Token &t, const char *what) {
        if (++depth_ > kMaxDepth) throw Refused{std::string("too deeply nested ") + what + at(s_, t.begin)};
    }

    void not_expr() {
        if (cur().kind == Tok::Not) {
            enter(cur(), "'not' operators");
            ++p_;
            not_expr();
            --depth_;
            return;
        }
        comparison();
    }

    void comparison() {
        const size_t left_tok = p_;
        Shape left = unary();
        bool first = true;
        while (true) {
            const Token &t = cur();
            if (t.kind == Tok::Cmp) {
                ++p_;
                Shape right = unary();
                if (first && legacy_ && left == Shape::String && right != Shape::Other)
                    legacy_columns.push_back(left_tok);
                first = false;
                continue;
            }
            if (t.kind == Tok::In || (t.kind == Tok::Not && look(1).kind == Tok::In)) {
                p_ += t.kind == Tok::In ? 1 : 2;
                list();
                if (first && legacy_ && left == Shape::String) legacy_columns.push_back(left_tok);
                // a membership test closes the comparison
                return;
            }
            return;
        }
    }

    Shape unary() {
        if (cur().kind == Tok::Tilde) {
            enter(cur(), "'~' operators");
            ++p_;
            unary();
            --depth_;
            return Shape::Other;
        }
        Shape s = operand();
        // what may not follow an operand
        const Token &t = cur();
        if (t.kind == Tok::LParen) throw Refused{"a function call" + at(s_, t.begin)};
        if (t.kind == Tok::LBrack) throw Refused{"subscripting ('[')" + at(s_, t.begin)};
        return s;
    }

    Shape operand() {
        const Token &t = cur();
        switch (t.kind) {
            case Tok::Name:
            case Tok::Quoted:
                names.push_back(t.value);
                ++p_;
                return Shape::Other;
            case Tok::Number:
            case Tok::Const:
                ++p_;
                return Shape::Literal;
            case Tok::String:
                ++p_;
                return Shape::String;
            case Tok::Minus:
            case Tok::Plus:
                if (look(1).kind == Tok::Number) {
                    p_ += 2;
                    return Shape::Literal;
                }
                throw Refused{"the operator '" + t.value + "' (arithmetic is not allowed)" + at(s_, t.begin)};
            case Tok::LParen: {
                enter(t, "parentheses");
                ++p_;
                or_expr();
                if (cur().kind != Tok::RParen) {
                    if (cur().kind == Tok::End) throw Refused{"an unclosed '('" + at(s_, t.begin)};
                    unexpected();
                }
                ++p_;
                --depth_;
                return Shape::Other;
            }
            case Tok::LBrack:
                throw Refused{"a list outside 'in' or 'not in'" + at(s_, t.begin)};
            default:
                unexpected();
        }
    }

    void literal_in_list() {
        const Token &t = cur();
        if (t.kind == Tok::Number || t.kind == Tok::String || t.kind == Tok::Const) {
            ++p_;
            return;
        }
        if ((t.kind == Tok::Minus || t.kind == Tok::Plus) && look(1).kind == Tok::Number) {
            p_ += 2;
            return;
        }
        if (t.kind == Tok::End) unexpected();
        throw Refused{"'" + t.value + "' in a list (lists may hold literal values only)" + at(s_, t.begin)};
    }

    void list() {
        const Token &open = cur();
        if (open.kind != Tok::LBrack) {
            if (open.kind == Tok::End) unexpected();
            throw Refused{"'in' without a list of values" + at(s_, open.begin)};
        }
        ++p_;
        if (cur().kind == Tok::RBrack) {
            ++p_;
            return;
        }
        while (true) {
            literal_in_list();
            if (cur().kind == Tok::Comma) {
                ++p_;
                if (cur().kind == Tok::RBrack) break;
                continue;
            }
            if (cur().kind == Tok::RBrack) break;
            if (cur().kind == Tok::End) throw Refused{"an unclosed '['" + at(s_, open.begin)};
            unexpected();
        }
        ++p_;
    }
};

}  // namespace

ConditionCheck check_condition(const std::string &text, bool legacy_columns) {
    ConditionCheck r;
    r.rewritten = text;
    try {
        if (text.find('\0') != std::string::npos) throw Refused{"a NUL character"};
        Parser parser(text, Tokenizer(text).run(), legacy_columns);
        if (parser.tokens().front().kind == Tok::End) {
            r.ok = true;
            r.empty = true;
            return r;
        }
        parser.run();
        r.names = parser.names;
        if (!parser.legacy_columns.empty()) {
            // rewrite from the back so that earlier spans stay valid
            std::vector<size_t> idx = parser.legacy_columns;
            std::sort(idx.begin(), idx.end());
            std::string out = text;
            for (auto it = idx.rbegin(); it != idx.rend(); ++it) {
                const Token &t = parser.tokens()[*it];
                if (t.value.empty() || t.value.find('`') != std::string::npos ||
                    t.value.find('\n') != std::string::npos)
                    throw Refused{"the column name " + text.substr(t.begin, t.end - t.begin) +
                                  " cannot be used" + at(text, t.begin)};
                out.replace(t.begin, t.end - t.begin, "`" + t.value + "`");
            }
            r.rewritten = out;
            for (size_t i : idx) r.names.push_back(parser.tokens()[i].value);
        }
        r.ok = true;
    } catch (const Refused &e) {
        r.ok = false;
        r.error = e.why;
    }
    return r;
}

}  // namespace kernels
}  // namespace zq
