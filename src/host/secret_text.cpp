// Passwords out of every text the package shows (see secret_text.h).
#include "host/secret_text.h"
#include "host/text.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

namespace zq::secret_text {

namespace {

constexpr const char *kHidden = "***";
// Remembered passwords shorter than this are not hidden out of context: a
// password of one or two characters would hide those characters everywhere.
constexpr size_t kShortestRemembered = 3;
// Pieces of a password between its "@" signs are remembered from this length.
constexpr size_t kShortestPiece = 4;
// The longest text read as a mapping's key (a key that is longer is not
// known as one), and the farthest a URL's password is followed past a
// space or quote to its "@": both bound the work per character of a text.
constexpr size_t kLongestKey = 256;
constexpr size_t kLongestPassword = 256;

// The words a name of a secret ends with, in any case, with "_" or "-"
// anywhere between its letters and a number after it ("password",
// "DB_PASSWORD", "user_secret", "accessToken", "x-api-key",
// "AWS_SECRET_ACCESS_KEY", "password2").
constexpr const char *kSecretWords[] = {"password", "passwd",   "passphrase", "pwd",       "secret",
                                        "token",    "apikey",   "accesskey",  "secretkey", "privatekey"};

// [begin, end) of a part of a text.
struct Span {
    size_t begin;
    size_t end;
};

// The text at [begin, end) to be written as `replacement`.
struct Edit {
    size_t begin;
    size_t end;
    std::string replacement;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A character of a name: a key, a setting, a command-line option.
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-' || c == '.'; }
bool is_host_char(char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '%' || c == '['; }

// Where the text of a URL ends: at a space, a quote or a bracket of the text
// around it.
bool ends_url(char c) { return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

bool names_a_secret(const char *name, size_t size) {
    // a number after the word ("password2", "db_pwd_1") names one of several
    size_t digits = size;
    while (digits > 0 && is_digit(name[digits - 1])) --digits;
    if (digits < size && digits > 0 && (name[digits - 1] == '_' || name[digits - 1] == '-')) --digits;
    size = digits;
    if (size < 3) return false;
    char last = (char)std::tolower((unsigned char)name[size - 1]);
    // no word ends otherwise
    if (last != 'd' && last != 'e' && last != 't' && last != 'n' && last != 'y') return false;
    for (const char *word : kSecretWords) {
        // the word's letters read from the name's end, "_" and "-" between them passed over
        size_t letter = std::char_traits<char>::length(word), at = size;
        while (letter > 0 && at > 0) {
            char c = (char)std::tolower((unsigned char)name[at - 1]);
            if ((c == '_' || c == '-') && at < size) {
                --at;
                continue;
            }
            if (c != word[letter - 1]) break;
            --letter, --at;
        }
        if (letter == 0) return true;
    }
    return false;
}

// How a quoted text ends. A text quoted `level` backslashes deep (0 for
// JSON or a Python repr, 1 for JSON written inside a JSON string, 3 one level
// further) ends at its quote preceded by `level` backslashes plus an even
// multiple of `unit`, the backslashes one of its content's backslashes is
// written as (level + 1 down a chain of JSON texts; twice that for JSON
// written inside a repr's '...', whose own quote needs no backslash); a
// quote with fewer backslashes ends the text it stands in.
enum class Closed { no, own, outer };
struct Quoted {
    size_t content_end;  // where the content ends
    size_t after;        // where reading goes on
    Closed closed;
};

Quoted quoted_end(const std::string &text, size_t from, char quote, size_t level, size_t limit, size_t unit = 0) {
    if (unit == 0) unit = level + 1;
    size_t run = 0;
    for (size_t at = from; at < limit; ++at) {
        char c = text[at];
        if (c == '\\') {
            ++run;
            continue;
        }
        if (c == quote) {
            if (run < level) return {at - run, at - run, Closed::outer};
            if ((run - level) % (2 * unit) == 0) return {at - level, at + 1, Closed::own};
        }
        run = 0;
    }
    return {limit, limit, Closed::no};
}

size_t backslashes_at(const std::string &text, size_t at) {
    size_t run = 0;
    while (at + run < text.size() && text[at + run] == '\\') ++run;
    return run;
}

// Whether the text at `at` may follow the quote that ends a quoted text.
bool ends_quoted_text(const std::string &text, size_t at) {
    if (at >= text.size()) return true;
    char c = text[at];
    return is_space(c) || is_quote(c) || c == '\\' || c == ',' || c == ':' || c == ';' || c == '}' || c == ']' ||
           c == ')' || c == '>';
}

// The keys of the mappings a text writes (JSON, a Python repr): a quoted
// text after "{" or "," and before ":". Keys are names, not values: they
// are never masked, so two keys never become one.
std::vector<Span> key_spans(const std::string &text) {
    std::vector<Span> keys;
    const size_t size = text.size();
    for (size_t at = 0; at < size; ++at) {
        if (text[at] != '{' && text[at] != ',') continue;
        size_t open = at + 1;
        while (open < size && is_space(text[open])) ++open;
        size_t level = backslashes_at(text, open);
        if (open + level >= size || !is_quote(text[open + level])) continue;
        size_t from = open + level + 1;
        Quoted key = quoted_end(text, from, text[open + level], level, std::min(size, from + kLongestKey));
        if (key.closed != Closed::own) continue;
        size_t colon = key.after;
        while (colon < size && is_space(text[colon])) ++colon;
        if (colon < size && text[colon] == ':') keys.push_back({open, key.after});
    }
    return keys;
}

// The password of each "scheme://user:password@host" in `text`: the user
// information runs to the last "@" before the query (its password may hold
// "/") or before the path (its password may hold "?" or "#"), so an
// unencoded "@" in the password is hidden with the rest. A password that
// holds a space, a quote, a bracket or a backtick (where a URL in running
// text would end) is followed to the first "@" after it that a host
// follows, within kLongestPassword characters and not past a double quote,
// a line's end or another URL; "host:port" is no user and password.
void url_edits(const std::string &text, std::vector<Edit> &edits) {
    const size_t npos = std::string::npos, size = text.size();
    size_t from = 0;
    while (true) {
        size_t marker = text.find("://", from);
        if (marker == npos) return;
        size_t start = marker + 3;
        from = start;
        if (start >= size || text[start] == '/') continue;  // no host part (a file URL)
        size_t limit = start, path = npos, query = npos, colon = npos, last_at = npos;
        size_t at_before_path = npos, at_before_query = npos;
        for (; limit < size && !ends_url(text[limit]) && text.compare(limit, 3, "://") != 0; ++limit) {
            char c = text[limit];
            if (c == '/' && path == npos) path = limit, at_before_path = last_at;
            if ((c == '?' || c == '#') && query == npos) query = limit, at_before_query = last_at;
            if (c == ':' && colon == npos) colon = limit;
            if (c == '@') last_at = limit;
        }
        if (path == npos) at_before_path = last_at;
        if (query == npos) at_before_query = last_at;
        size_t at = at_before_path == npos ? at_before_query
                    : at_before_query == npos ? at_before_path
                                              : std::max(at_before_path, at_before_query);
        if (at != npos) {
            if (colon != npos && colon + 1 < at) edits.push_back({colon + 1, at, kHidden});
            from = at + 1;
            continue;
        }
        if (colon == npos || limit >= size || text[limit] == '"' || text[limit] == '\n' || text[limit] == '\r' ||
            text.compare(limit, 3, "://") == 0 || (path != npos && path < colon) || (query != npos && query < colon))
            continue;
        size_t digits = colon + 1;
        while (digits < limit && is_digit(text[digits])) ++digits;
        if (digits > colon + 1 && (digits == limit || text[digits] == '/')) continue;  // a host's port
        const size_t farthest = std::min(size, colon + 1 + kLongestPassword);
        size_t found = npos;
        for (size_t look = limit; look < farthest && found == npos; ++look) {
            char c = text[look];
            if (c == '"' || c == '\n' || c == '\r' || c == '\\' || text.compare(look, 3, "://") == 0) break;
            if (c == '@') found = look;
        }
        if (found == npos) continue;
        // an unencoded "@" in the password as well: the last one before the host
        while (true) {
            size_t host_end = found + 1;
            while (host_end < farthest && is_host_char(text[host_end]) && text[host_end] != '[') ++host_end;
            if (host_end > found + 1 && host_end < farthest && text[host_end] == '@') found = host_end;
            else break;
        }
        if (found + 1 >= size || !is_host_char(text[found + 1])) continue;
        edits.push_back({colon + 1, found, kHidden});
        from = found + 1;
    }
}

// The text written in place of a number or another bare word that a
// secret's key names in a mapping: a quoted "***", quoted as the key is, so
// the text stays JSON (or a Python repr) and keeps its value's place.
std::string quoted_hidden(size_t level, char quote) {
    std::string escape(level, '\\');
    return escape + quote + kHidden + escape + quote;
}

bool is_kept_word(const std::string &text, size_t begin, size_t end) {
    static const char *kept[] = {"true", "false", "null", "True", "False", "None"};
    for (const char *word : kept)
        if (text.compare(begin, end - begin, word) == 0) return true;
    return false;
}

// Where the quoted text at `at` begins past its prefix when a Python repr
// writes one (b'...', rb'...', u'...'): the prefix is kept, the content
// hidden. Elsewhere `at` itself.
size_t after_string_prefix(const std::string &text, size_t at) {
    size_t past = at;
    auto is_prefix = [](char c) {
        c = (char)std::tolower((unsigned char)c);
        return c == 'b' || c == 'r' || c == 'u' || c == 'f';
    };
    while (past < text.size() && past < at + 2 && is_prefix(text[past])) ++past;
    if (past == at || past >= text.size()) return at;
    size_t level = backslashes_at(text, past);
    return past + level < text.size() && is_quote(text[past + level]) ? past : at;
}

// The end of the number token or bare word at `at`.
size_t bare_token_end(const std::string &text, size_t at) {
    while (at < text.size() && !is_space(text[at]) && !is_quote(text[at]) && text[at] != '\\' && text[at] != ',' &&
           text[at] != '}' && text[at] != ']' && text[at] != ')' && text[at] != ':' && text[at] != ';')
        ++at;
    return at;
}

// A list or mapping that a secret's key names (`at` is its bracket): every
// text in it that is no key, and every number, hidden in its own token.
size_t masked_container(const std::string &text, size_t at, size_t level, size_t unit, char quote, std::vector<Edit> &edits,
                        size_t limit) {
    const size_t size = limit;
    size_t depth = 0;
    while (at < size) {
        char c = text[at];
        if (c == '\\' || is_quote(c)) {
            size_t run = backslashes_at(text, at);
            if (at + run >= size) return size;
            if (!is_quote(text[at + run])) {
                at += run;
                continue;
            }
            // a repr's items may be quoted either way: one quoted with the
            // other quote stands at its own level
            bool other = text[at + run] != quote;
            if (!other && run < level) return at;  // the text the container is written in ends here
            size_t from = at + run + 1;
            Quoted item = other ? quoted_end(text, from, text[at + run], run, size)
                                : quoted_end(text, from, text[at + run], level, size, unit);
            if ((!other && run > level) || (other && item.closed != Closed::own)) {
                at += run + 1;
                continue;
            }
            size_t next = item.after;
            while (next < size && is_space(text[next])) ++next;
            bool is_key = item.closed == Closed::own && next < size && text[next] == ':';
            if (!is_key && item.content_end > from) edits.push_back({from, item.content_end, kHidden});
            if (item.closed != Closed::own) return item.after;
            at = item.after;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth <= 1) return at + 1;
            --depth;
        } else if (is_digit(c) || c == '-' || c == '+' || c == '.') {
            size_t end = bare_token_end(text, at);
            edits.push_back({at, end, quoted_hidden(level, quote)});
            at = end;
            continue;
        } else if (is_letter(c)) {
            while (at < size && (is_letter(text[at]) || is_digit(text[at]) || text[at] == '_')) ++at;
            continue;  // true, false, null: nothing to hide
        }
        ++at;
    }
    return at;
}

// The end of an unquoted value at `at`: the first of `stops`, a space that
// no backslash escapes (unless `spaces_kept`), or the quote that ends the
// text the value is written in (a quote inside the value is kept).
size_t unquoted_end(const std::string &text, size_t at, bool spaces_kept, const char *stops, size_t limit) {
    const size_t size = limit;
    while (at < size && (spaces_kept || !is_space(text[at]))) {
        char c = text[at];
        if (c == '\\' || is_quote(c)) {
            size_t run = backslashes_at(text, at);
            if (at + run < size && is_quote(text[at + run]) && ends_quoted_text(text, at + run + 1)) break;
            at += run > 0 ? 2 : 1;  // a backslash takes the character after it
            continue;
        }
        if (std::char_traits<char>::find(stops, std::char_traits<char>::length(stops), c) != nullptr) break;
        ++at;
    }
    return std::min(at, size);
}

// The value after the name of a secret at [begin, end): its edits added,
// and where reading goes on returned. The forms read:
//
//   password=value  password: value  password => value   (a keyword DSN, a
//                                         query, a setting, a Perl hash)
//   "password": "value"  'password': 5  {\"password\": \"value\"}
//                                        (JSON, a Python repr, JSON inside
//                                         a JSON string)
//   --password value  ['--password', 'value']           (a command line)
//   <password>value</password>  <password type="t">value</password>  (XML)
//
// A quoted value has its content hidden inside its quotes (a Python repr's
// prefix kept: b'***'). The value of a
// quoted key that is no quoted text is hidden in its own token: a number as
// a quoted "***", a list or mapping item by item, true, false and null
// kept. An unquoted value after an unquoted name runs to the next space
// that no backslash escapes (a keyword DSN's value holds ";", "&", ",",
// brackets and quotes), or to the quote that ends the text it is written in;
// after "name:" also to a ",", ";" or closing bracket.
size_t keyed_value(const std::string &text, size_t begin, size_t end, std::vector<Edit> &edits, size_t limit,
                   size_t next_key, char outer_quote) {
    // the backslashes a backslash of a quoted text at `level` is written as
    auto unit_of = [outer_quote](size_t level, char quote) {
        return outer_quote && quote != outer_quote ? level + 2 : level + 1;
    };
    const size_t size = limit;
    // a value never runs over the next key: it holds none (but a list or
    // mapping, or JSON written in a quoted text, read item by item)
    const size_t bound = std::min(limit, next_key);
    size_t at = end;
    if (begin > 0 && text[begin - 1] == '<' && at < size && (text[at] == '>' || is_space(text[at]))) {
        // an element's attributes, if any, run to its ">" ("/>": no content)
        size_t close = at, farthest = std::min(size, at + kLongestKey);
        while (close < farthest && text[close] != '>' && text[close] != '<') ++close;
        if (close >= farthest || text[close] != '>' || text[close - 1] == '/') return end;
        size_t from = close + 1, to = unquoted_end(text, from, true, "<", size);
        if (to > from) edits.push_back({from, to, kHidden});
        return to;
    }
    size_t key_level = backslashes_at(text, at);
    char key_quote = 0;
    if (at + key_level < size && is_quote(text[at + key_level])) {
        key_quote = text[at + key_level];
        at += key_level + 1;
    } else {
        key_level = 0;
    }
    size_t after_key = at;
    while (at < size && is_space(text[at])) ++at;
    char separator = 0;
    bool option = text[begin] == '-';
    if (at + 1 < size && text[at] == '=' && text[at + 1] == '>') {
        separator = '>';
        at += 2;
    } else if (at < size && (text[at] == '=' || text[at] == ':')) {
        separator = text[at];
        ++at;
    } else if (option && key_quote && at < size && text[at] == ',') {
        ++at;  // a command line's option and value as items of a list
    } else if (!(option && !key_quote && at > after_key)) {
        return end;
    }
    while (at < size && is_space(text[at])) ++at;
    if (at >= size || (!separator && text[at] == '-')) return at;  // no value, or the next option
    if (key_quote) at = after_string_prefix(text, at);
    bool mapping_key = key_quote && (!option || separator);  // "--name" too
    if (at >= bound && !(mapping_key && (text[at] == '{' || text[at] == '['))) return at;  // the next key: no value
    size_t level = backslashes_at(text, at);
    if (at + level < size && is_quote(text[at + level])) {
        size_t from = at + level + 1;
        // after an unquoted name, a quote before a comma or bracket ends the
        // text the name is written in ("... password="}): no value
        if (!key_quote && from < size && !is_space(text[from]) && !is_quote(text[from]) && text[from] != '\\' &&
            ends_quoted_text(text, from))
            return at;
        if (!key_quote && from >= size) return at;
        size_t unit = unit_of(level, text[at + level]);
        Quoted value = quoted_end(text, from, text[at + level], level, size, unit);
        if (mapping_key && value.closed == Closed::own) {
            // JSON (or a repr) written in the quoted text: its texts and
            // numbers hidden item by item, its keys kept, so it still parses
            size_t inner = from;
            while (inner < value.content_end && is_space(text[inner])) ++inner;
            if (inner < value.content_end && (text[inner] == '{' || text[inner] == '[')) {
                size_t look = inner, inner_level = level + unit;
                char inner_quote = text[at + level];
                while (look < value.content_end && text[look] != '"' && text[look] != '\'') ++look;
                if (look < value.content_end) {
                    inner_quote = text[look];
                    size_t run = 0;
                    while (run < look - inner && text[look - 1 - run] == '\\') ++run;
                    inner_level = run;
                }
                size_t last = value.content_end;
                while (last > inner && is_space(text[last - 1])) --last;
                size_t read = masked_container(text, inner, inner_level, 2 * unit, inner_quote, edits, value.content_end);
                if (read == last && (text[last - 1] == '}' || text[last - 1] == ']')) return value.after;
                // escapes read otherwise than they were written (texts of
                // both kinds nested in each other): everything up to the end
                // of the text the key stands in is hidden, its keys kept
                edits.push_back({from, limit, kHidden});
                return limit;
            }
        }
        if (value.after <= bound || (value.closed == Closed::no && bound == limit)) {
            if (value.content_end > from) edits.push_back({from, value.content_end, kHidden});
            return value.after;
        }
        // a quote that no quote closes before the next key is no value's
        // quote ("password='" in one text, the next key in another): the
        // value is read as an unquoted one, up to the text it stands in
        if (key_quote) {
            size_t to = unquoted_end(text, from, false, ",;}])", bound);
            if (to > from) edits.push_back({from, to, kHidden});
            return to;
        }
    }
    if (mapping_key) {
        if (text[at] == '{' || text[at] == '[')
            return masked_container(text, at, key_level, unit_of(key_level, key_quote), key_quote, edits, size);
        size_t to = std::min(bare_token_end(text, at), bound);
        if (to > at && !is_kept_word(text, at, to)) edits.push_back({at, to, quoted_hidden(key_level, key_quote)});
        return to;
    }
    size_t to = unquoted_end(text, at, false, separator == ':' ? ",;}])" : "", bound);
    if (to > at) edits.push_back({at, to, kHidden});
    return to;
}

// How a text that is one JSON or Python literal as a whole ("{...}" or
// "[...]", its quoted texts all closed and its brackets matched) is laid
// out: the contents of its quoted texts, and the places inside an escape
// ("\"", "\u00e9") where no edit may begin or end. Other texts are not
// literals (`literal` false).
struct Layout {
    bool literal = false;
    std::vector<Span> contents;
    std::vector<bool> inside_escape;
};

size_t escape_length(char kind) { return kind == 'u' ? 5 : kind == 'x' ? 3 : kind == 'U' ? 9 : 1; }

Layout literal_layout(const std::string &text) {
    Layout layout;
    const size_t size = text.size();
    size_t at = 0;
    while (at < size && is_space(text[at])) ++at;
    if (at >= size || (text[at] != '{' && text[at] != '[')) return layout;
    std::vector<char> open;
    layout.inside_escape.assign(size + 1, false);
    for (; at < size; ++at) {
        char c = text[at];
        if (is_quote(c)) {
            size_t from = at + 1, to = from;
            while (to < size && text[to] != c && text[to] != '\n') {
                if (text[to] != '\\') {
                    ++to;
                    continue;
                }
                size_t length = to + 1 < size ? escape_length(text[to + 1]) : 1;
                for (size_t inside = to + 1; inside <= std::min(size, to + length); ++inside) layout.inside_escape[inside] = true;
                to += 1 + length;
            }
            if (to >= size || text[to] != c) return Layout();
            layout.contents.push_back({from, to});
            at = to;
        } else if (c == '{' || c == '[' || c == '(') {
            open.push_back(c == '{' ? '}' : c == '[' ? ']' : ')');
        } else if (c == '}' || c == ']' || c == ')') {
            if (open.empty() || open.back() != c) return Layout();
            open.pop_back();
            if (open.empty()) break;
        }
    }
    if (!open.empty() || at >= size) return Layout();
    for (++at; at < size; ++at)
        if (!is_space(text[at])) return Layout();
    layout.literal = true;
    return layout;
}

// Where a value read from `at` must end in a text laid out as `layout`: in
// a literal, at the end of the quoted text `at` stands in (a value never
// runs on into the next one); elsewhere at the text's end.
size_t part_end(const Layout &layout, size_t at, size_t size) {
    if (!layout.literal) return size;
    auto after = std::upper_bound(layout.contents.begin(), layout.contents.end(), at,
                                  [](size_t position, const Span &content) { return position < content.begin; });
    if (after == layout.contents.begin()) return size;
    const Span &content = *(after - 1);
    return at < content.end ? content.end : size;
}

// The quote of the literal's quoted text that `at` stands in, or 0.
char enclosing_quote(const std::string &text, const Layout &layout, size_t at) {
    if (!layout.literal) return 0;
    auto after = std::upper_bound(layout.contents.begin(), layout.contents.end(), at,
                                  [](size_t position, const Span &content) { return position < content.begin; });
    if (after == layout.contents.begin() || at >= (after - 1)->end) return 0;
    return text[(after - 1)->begin - 1];
}

// The values of every name of a secret in `text`, but in the keys `keys`
// (sorted): a key holds no value.
void keyed_edits(const std::string &text, const std::vector<Span> &keys, const Layout &layout, std::vector<Edit> &edits) {
    const size_t size = text.size();
    size_t at = 0, key = 0;
    while (at < size) {
        while (key < keys.size() && keys[key].end <= at) ++key;
        if (key < keys.size() && keys[key].begin <= at) {
            // a key names a secret by the name it ends with
            const Span &span = keys[key];
            size_t level = backslashes_at(text, span.begin);
            size_t content_begin = span.begin + level + 1, content_end = span.end - 1 - level;
            size_t name = content_end;
            while (name > content_begin && is_name_char(text[name - 1])) --name;
            at = span.end;
            if (name < content_end && names_a_secret(text.data() + name, content_end - name)) {
                // a key of the literal itself: its value follows it; a key
                // inside one of its texts: its value is in that text
                char outer_quote = enclosing_quote(text, layout, span.begin);
                size_t limit = outer_quote ? part_end(layout, span.begin, size) : size;
                size_t next = key + 1;
                while (next < keys.size() && keys[next].begin < span.end) ++next;
                size_t next_key = next < keys.size() ? keys[next].begin : size;
                at = std::max(at, keyed_value(text, name, content_end, edits, limit, next_key, outer_quote));
            }
            continue;
        }
        if (!is_name_char(text[at])) {
            ++at;
            continue;
        }
        size_t begin = at;
        while (at < size && is_name_char(text[at])) ++at;
        if (!names_a_secret(text.data() + begin, at - begin)) continue;
        // a name that is a whole quoted text of a literal ("--password",
        // 'hunter22') has its value after it; one inside a text, in it
        size_t limit = part_end(layout, begin, size);
        size_t next_key = key < keys.size() ? keys[key].begin : size;
        bool whole_text = limit == at;
        at = std::max(at, keyed_value(text, begin, at, edits, whole_text ? size : limit, next_key,
                                      whole_text ? 0 : enclosing_quote(text, layout, begin)));
    }
}

// Whether `c` is part of a literal's syntax outside its quoted texts.
bool is_syntax(char c) {
    return is_space(c) || is_quote(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == '(' || c == ')' ||
           c == ',' || c == ':';
}

// In a literal, each edit kept to the part it begins in: inside a quoted
// text, to its content and whole escapes (a hidden value never ends the
// text early nor splits an escape); outside, to the bare token it begins in,
// written as a quoted "***". An edit that keeps nothing is dropped. The
// literal therefore still parses, with the same keys and items.
void keep_to_literal(const std::string &text, const Layout &layout, std::vector<Edit> &edits) {
    static const std::string bare_hidden = std::string("\"") + kHidden + "\"";
    std::vector<Edit> kept;
    for (Edit &edit : edits) {
        auto after = std::upper_bound(layout.contents.begin(), layout.contents.end(), edit.begin,
                                      [](size_t at, const Span &content) { return at < content.begin; });
        const Span *content = after == layout.contents.begin() ? nullptr : &*(after - 1);
        if (content && edit.begin < content->end) {
            edit.end = std::min(edit.end, content->end);
            while (edit.begin > content->begin && layout.inside_escape[edit.begin]) --edit.begin;
            while (edit.end < content->end && layout.inside_escape[edit.end]) ++edit.end;
            // a quoted "***" in a text quoted alike would end it ('...' in a
            // repr holds JSON's "***" as it is)
            if (!edit.replacement.empty() && edit.replacement[0] == text[content->begin - 1]) edit.replacement = kHidden;
        } else {
            size_t end = edit.begin;
            while (end < edit.end && !is_syntax(text[end])) ++end;
            edit.end = end;
            edit.replacement = bare_hidden;
        }
        if (edit.begin < edit.end) kept.push_back(std::move(edit));
    }
    edits.swap(kept);
}

// Every edit that hides a password in `text`, in order and apart; none
// touches a key of `keys`: an edit over a key hides what stands on either
// side of it (a value is hidden, never a key).
std::vector<Edit> password_edits(const std::string &text, const std::vector<Span> &keys) {
    std::vector<Edit> found;
    Layout layout = literal_layout(text);
    url_edits(text, found);
    keyed_edits(text, keys, layout, found);
    if (layout.literal) keep_to_literal(text, layout, found);
    std::stable_sort(found.begin(), found.end(), [](const Edit &a, const Edit &b) { return a.begin < b.begin; });
    std::vector<Edit> merged;
    for (Edit &edit : found) {
        if (edit.begin >= edit.end) continue;
        if (!merged.empty() && edit.begin < merged.back().end) {
            if (edit.end <= merged.back().end) continue;  // inside the one before
            merged.back().end = edit.end;
            if (!layout.literal) merged.back().replacement = kHidden;  // a literal's: in one part, written alike
            continue;
        }
        merged.push_back(std::move(edit));
    }
    // the keys as apart spans (a key may be written inside another's text)
    std::vector<Span> blocked;
    for (const Span &key : keys) {
        if (!blocked.empty() && key.begin <= blocked.back().end) blocked.back().end = std::max(blocked.back().end, key.end);
        else blocked.push_back(key);
    }
    std::vector<Edit> edits;
    size_t next = 0;  // the first blocked span that ends after the edit begins
    for (Edit &edit : merged) {
        while (next < blocked.size() && blocked[next].end <= edit.begin) ++next;
        if (next >= blocked.size() || blocked[next].begin >= edit.end) {
            edits.push_back(std::move(edit));
            continue;
        }
        size_t from = edit.begin;
        for (size_t span = next; from < edit.end; ++span) {
            size_t to = span < blocked.size() ? std::min(edit.end, blocked[span].begin) : edit.end;
            if (to > from) edits.push_back({from, to, kHidden});
            if (span >= blocked.size()) break;
            from = std::max(from, blocked[span].end);
        }
    }
    return edits;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A URL's percent-encoded text decoded.
std::string percent_decoded(const std::string &text) {
    std::string decoded;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0) {
            decoded += (char)(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2]));
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

// The passwords of the store URLs this process was given. Never freed: it
// is read until the process ends.
std::mutex remembered_lock;
std::set<std::string> &remembered() {
    static auto *passwords = new std::set<std::string>();
    return *passwords;
}

// The password as Python's repr, JSON (ASCII only) and a backslash-escaping
// writer show it inside a quoted text: a reply or a log line that quotes a
// text holding the password carries one of these.
std::vector<std::string> quoted_forms(const std::string &password) {
    std::string python_single, python_double, json_ascii;
    static const char *hex = "0123456789abcdef";
    auto escape_control = [](std::string &out, char c) {
        switch (c) {
            case '\t': out += "\\t"; return true;
            case '\n': out += "\\n"; return true;
            case '\r': out += "\\r"; return true;
            case '\\': out += "\\\\"; return true;
            default: return false;
        }
    };
    for (char c : password) {
        if (!escape_control(python_single, c)) python_single += c == '\'' ? std::string("\\'") : std::string(1, c);
        if (!escape_control(python_double, c)) python_double += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    // JSON with every character outside ASCII as \uXXXX (surrogate pairs
    // beyond the basic plane), as json.dumps writes it by default
    for (size_t at = 0; at < password.size();) {
        unsigned char lead = (unsigned char)password[at];
        size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (width == 0 || at + width > password.size()) return {python_single, python_double};  // not UTF-8
        if (width == 1) {
            if (!escape_control(json_ascii, password[at])) {
                if (lead < 0x20) json_ascii += std::string("\\u00") + hex[lead >> 4] + hex[lead & 15];
                else json_ascii += lead == '"' ? std::string("\\\"") : std::string(1, (char)lead);
            }
            ++at;
            continue;
        }
        unsigned long code = lead & (0x7f >> width);
        for (size_t next = 1; next < width; ++next) code = (code << 6) | ((unsigned char)password[at + next] & 0x3f);
        auto unit = [&](unsigned long value) {
            json_ascii += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) json_ascii += hex[(value >> shift) & 15];
        };
        if (code >= 0x10000) {
            code -= 0x10000;
            unit(0xd800 + (code >> 10));
            unit(0xdc00 + (code & 0x3ff));
        } else {
            unit(code);
        }
        at += width;
    }
    return {python_single, python_double, json_ascii};
}

void remember(std::set<std::string> &passwords, const std::string &password) {
    if (password.size() < kShortestRemembered || password == kHidden) return;
    passwords.insert(password);
    for (const std::string &form : quoted_forms(password))
        if (form != password) passwords.insert(form);
}

// Every form of one password: as written, percent-decoded, and, for a
// password holding an unencoded "@", its pieces between them (a parser that
// ends the user information at the first "@" hands the rest on as the host
// name).
void remember_all_forms(std::set<std::string> &passwords, const std::string &password) {
    remember(passwords, password);
    remember(passwords, percent_decoded(password));
    if (password.find('@') == std::string::npos) return;
    size_t begin = 0;
    while (begin <= password.size()) {
        size_t end = password.find('@', begin);
        if (end == std::string::npos) end = password.size();
        if (end - begin >= kShortestPiece) remember(passwords, password.substr(begin, end - begin));
        begin = end + 1;
    }
}

// The password of a text that is one URL as a whole ("scheme://user:pw@host
// ..."): not cut at a space, quote, bracket, "?" or "#", which a URL found in
// running text would end at. Its user name runs to the first ":" and the
// password to the first "@" (how SQLAlchemy reads it) or, when the password
// holds an unencoded "@" as well, to the last "@" before the path.
void whole_url_passwords(const std::string &text, std::vector<std::string> &found) {
    size_t begin = 0;
    while (begin < text.size() && is_space(text[begin])) ++begin;
    size_t scheme_end = begin;
    while (scheme_end < text.size() && (std::isalnum((unsigned char)text[scheme_end]) || text[scheme_end] == '+' ||
                                        text[scheme_end] == '.' || text[scheme_end] == '-' || text[scheme_end] == '_'))
        ++scheme_end;
    if (scheme_end == begin || text.compare(scheme_end, 3, "://") != 0) return;
    size_t start = scheme_end + 3;
    size_t first_at = text.find('@', start);
    if (first_at == std::string::npos) return;
    size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > first_at) return;
    if (text.find('/', start) < colon) return;  // no user information
    found.push_back(text.substr(colon + 1, first_at - colon - 1));
    size_t path = text.find('/', first_at);
    size_t last_at = text.rfind('@', path == std::string::npos ? std::string::npos : path - 1);
    if (last_at != std::string::npos && last_at > first_at) found.push_back(text.substr(colon + 1, last_at - colon - 1));
}

// A keyword DSN's value with its backslash escapes read ("a\ b" is "a b").
std::string unescaped(const std::string &value) {
    std::string plain;
    for (size_t at = 0; at < value.size(); ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        plain += value[at];
    }
    return plain;
}

}  // namespace

void remember_passwords_of(const std::string &url_or_dsn) {
    std::vector<std::string> found;
    for (const Edit &edit : password_edits(url_or_dsn, {})) {
        std::string password = url_or_dsn.substr(edit.begin, edit.end - edit.begin);
        found.push_back(password);
        found.push_back(unescaped(password));
    }
    whole_url_passwords(url_or_dsn, found);
    if (found.empty()) return;
    std::lock_guard<std::mutex> held(remembered_lock);
    std::set<std::string> &passwords = remembered();
    for (const std::string &password : found) remember_all_forms(passwords, password);
}

std::string mask(const std::string &text) {
    std::vector<Span> keys = key_spans(text);
    std::string masked;
    masked.reserve(text.size());
    // the keys where they stand in the masked text (no edit touches one)
    std::vector<Span> masked_keys;
    size_t copied = 0, key = 0;
    auto copy_to = [&](size_t until) {
        for (; key < keys.size() && keys[key].begin < until; ++key) {
            size_t shift = masked.size() - copied;
            masked_keys.push_back({keys[key].begin + shift, keys[key].end + shift});
        }
        masked.append(text, copied, until - copied);
        copied = until;
    };
    for (const Edit &edit : password_edits(text, keys)) {
        copy_to(edit.begin);
        masked += edit.replacement;
        copied = edit.end;
    }
    copy_to(text.size());
    std::vector<std::string> passwords;
    {
        std::lock_guard<std::mutex> held(remembered_lock);
        passwords.assign(remembered().begin(), remembered().end());
    }
    if (passwords.empty()) return masked;
    // every place a remembered password stands outside a key, hidden (the
    // places of several joined into one)
    std::vector<size_t> reach(masked_keys.size());
    for (size_t index = 0; index < masked_keys.size(); ++index)
        reach[index] = std::max(masked_keys[index].end, index ? reach[index - 1] : 0);
    std::vector<Span> places;
    for (const std::string &password : passwords) {
        for (size_t at = masked.find(password); at != std::string::npos; at = masked.find(password, at + 1)) {
            size_t end = at + password.size();
            auto after = std::lower_bound(masked_keys.begin(), masked_keys.end(), end,
                                          [](const Span &span, size_t position) { return span.begin < position; });
            size_t count = (size_t)(after - masked_keys.begin());
            if (count > 0 && reach[count - 1] > at) continue;
            places.push_back({at, end});
        }
    }
    if (places.empty()) return masked;
    std::sort(places.begin(), places.end(), [](const Span &a, const Span &b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(masked.size());
    size_t written = 0;
    for (size_t index = 0; index < places.size();) {
        size_t begin = places[index].begin, end = places[index].end;
        for (++index; index < places.size() && places[index].begin <= end; ++index) end = std::max(end, places[index].end);
        out.append(masked, written, begin - written);
        out += kHidden;
        written = end;
    }
    out.append(masked, written, std::string::npos);
    return out;
}

nb::str mask(nb::handle text) {
    std::string original = message_text(text);
    std::string masked = mask(original);
    if (masked == original && PyUnicode_Check(text.ptr())) return nb::borrow<nb::str>(text);
    return nb::str(masked.c_str(), masked.size());
}

namespace {

bool is_container(nb::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyDict_Check(value.ptr()); }

// Walks `root` and the lists, tuples and dicts it holds without recursion (a
// container may be nested as deep as its maker liked, and may hold itself),
// each container once: `visit(container, push)` is called for it, and calls
// `push(entry)` for each entry to walk next.
template <class Visit>
void walk_containers(nb::handle root, Visit &&visit) {
    std::vector<nb::object> pending{nb::borrow(root)};
    std::unordered_set<PyObject *> seen;
    std::vector<nb::object> visited;
    auto push = [&pending](nb::handle entry) {
        if (is_container(entry)) pending.push_back(nb::borrow(entry));
    };
    while (!pending.empty()) {
        nb::object current = pending.back();
        pending.pop_back();
        if (!seen.insert(current.ptr()).second) continue;
        visited.push_back(current);  // kept alive, so its address names it alone
        visit(nb::handle(current), push);
    }
}

// Whether a value that a secret's key names is hidden whole: a text (but an
// empty or hidden one) and a number. None, True and False tell nothing.
bool hidden_whole(nb::handle value) {
    PyObject *object = value.ptr();
    if (PyUnicode_Check(object))
        return PyUnicode_GET_LENGTH(object) > 0 && PyUnicode_CompareWithASCIIString(object, kHidden) != 0;
    if (PyBool_Check(object)) return false;
    if (PyLong_Check(object) || PyFloat_Check(object)) return true;
    nb::object numpy = opt_imp("numpy.number");
    return !numpy.is_none() && PyObject_IsInstance(object, numpy.ptr()) == 1;
}

// Masks, in `value` and the lists, tuples and dicts it holds, each str item
// (mask()), and hides whole each text and number that a dict's str key
// naming a secret holds, in the list or dict it holds too. Keys stay as they
// are: they are names, and two that mask alike would become one. With
// `replace`, an item is replaced in its list or dict (tuples are left to
// the caller). Returns whether any item would change. Walked without
// recursion, each container once (and once more under a secret's key).
bool walk_texts(nb::handle value, bool replace) {
    bool changed = false;
    std::vector<std::pair<nb::object, bool>> pending{{nb::borrow(value), false}};
    std::set<std::pair<PyObject *, bool>> seen;
    std::vector<nb::object> visited;  // kept alive, so an address names one container
    // the new value of an item, or an invalid object when it stays
    auto masked_item = [&pending](nb::handle item, bool secret) -> nb::object {
        if (is_container(item)) {
            pending.push_back({nb::borrow(item), secret});
            return nb::object();
        }
        if (secret && hidden_whole(item)) return nb::str(kHidden);
        if (PyUnicode_Check(item.ptr())) {
            nb::str masked = mask(item);
            if (!masked.is(item)) return std::move(masked);
        }
        return nb::object();
    };
    while (!pending.empty()) {
        auto [current, secret] = pending.back();
        pending.pop_back();
        if (!seen.insert({current.ptr(), secret}).second) continue;
        visited.push_back(current);
        if (PyDict_Check(current.ptr())) {
            nb::dict mapping = nb::borrow<nb::dict>(current);
            nb::list items = nb::list(mapping.attr("items")());
            for (nb::handle item : items) {
                nb::object key = getitem(item, 0), entry = getitem(item, 1);
                bool named_secret = secret;
                if (!named_secret && PyUnicode_Check(key.ptr())) {
                    std::string name = message_text(key);
                    named_secret = names_a_secret(name.data(), name.size());
                }
                nb::object masked = masked_item(entry, named_secret);
                if (!masked.is_valid()) continue;
                changed = true;
                if (replace) mapping[key] = masked;
            }
        } else {
            bool is_list = PyList_Check(current.ptr());
            // the size read at every step: a str subclass's __str__ run by
            // mask() could shorten the list
            // a command line's items: the one after an option naming a
            // secret ("--password", "hunter22") is its value
            bool after_option = false;
            for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(current.ptr()); ++index) {
                nb::object entry = nb::borrow(PySequence_Fast_GET_ITEM(current.ptr(), index));
                bool is_option = false, names_secret = false;
                if (PyUnicode_Check(entry.ptr())) {
                    std::string item = message_text(entry);
                    is_option = !item.empty() && item[0] == '-';
                    names_secret = is_option && std::all_of(item.begin(), item.end(), is_name_char) &&
                                   names_a_secret(item.data(), item.size());
                }
                nb::object masked = masked_item(entry, secret || (after_option && !is_option));
                after_option = names_secret;
                if (!masked.is_valid()) continue;
                changed = true;
                if (replace && is_list && index < PyList_GET_SIZE(current.ptr()))
                    PyList_SetItem(current.ptr(), index, masked.release().ptr());
            }
        }
    }
    return changed;
}

// A copy of a JSON value whose texts can all be replaced in place: each
// tuple in it becomes a list (JSON keeps both as an array).
nb::object json_copy(nb::handle value) {
    nb::object copy = imp("copy.deepcopy")(value);
    if (PyTuple_Check(copy.ptr())) copy = nb::list(copy);
    walk_containers(copy, [](nb::handle current, auto &push) {
        if (PyDict_Check(current.ptr())) {
            nb::dict mapping = nb::borrow<nb::dict>(current);
            for (nb::handle key : nb::list(mapping.attr("keys")())) {
                nb::object entry = mapping[key];
                if (PyTuple_Check(entry.ptr())) mapping[key] = entry = nb::list(entry);
                push(entry);
            }
        } else if (PyList_Check(current.ptr())) {
            nb::list items = nb::borrow<nb::list>(current);
            for (size_t index = 0; index < items.size(); ++index) {
                nb::object entry = items[index];
                if (PyTuple_Check(entry.ptr())) items[index] = entry = nb::list(entry);
                push(entry);
            }
        }
    });
    return copy;
}

}  // namespace

nb::object masked_value(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return mask(value);
    if (!is_container(value) || !walk_texts(value, false)) return nb::borrow(value);
    nb::object copy = json_copy(value);
    walk_texts(copy, true);
    return copy;
}

void mask_exception_chain(nb::handle error) {
    std::vector<nb::object> pending{nb::borrow(error)};
    std::unordered_set<PyObject *> seen;
    while (!pending.empty()) {
        nb::object current = pending.back();
        pending.pop_back();
        if (!current.is_valid() || current.is_none() || !PyExceptionInstance_Check(current.ptr()) || !seen.insert(current.ptr()).second) continue;
        nb::object arguments = nb::getattr(current, "args", nb::none());
        if (PyTuple_Check(arguments.ptr())) {
            nb::list masked_arguments;
            bool changed = false;
            for (nb::handle argument : arguments) {
                if (PyUnicode_Check(argument.ptr())) {
                    nb::str masked = mask(argument);
                    changed = changed || !masked.is(argument);
                    masked_arguments.append(masked);
                } else {
                    masked_arguments.append(argument);
                }
            }
            if (changed) nb::setattr(current, "args", nb::tuple(masked_arguments));
        }
        nb::object notes = nb::getattr(current, "__notes__", nb::none());
        if (PyList_Check(notes.ptr()))
            for (Py_ssize_t index = 0; index < PyList_GET_SIZE(notes.ptr()); ++index) {
                nb::handle note = PyList_GET_ITEM(notes.ptr(), index);
                if (PyUnicode_Check(note.ptr())) notes[index] = mask(note);
            }
        pending.push_back(nb::steal(PyException_GetCause(current.ptr())));
        pending.push_back(nb::steal(PyException_GetContext(current.ptr())));
    }
}

}  // namespace zq::secret_text
