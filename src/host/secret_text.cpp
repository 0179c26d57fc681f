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

// [begin, end) of a password within a text.
struct Span {
    size_t begin;
    size_t end;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Where the text of a URL ends: at a space, a quote or a bracket of the text
// around it.
bool ends_url(char c) { return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

// Where an unquoted value of a key ends. A keyword DSN's value runs to the
// next space (";", "&", ",", brackets and quotes are part of it, and a
// backslash takes the character after it, a space too), so the mask runs
// there as well: at worst it also hides a comma or bracket of the text
// around the value.
bool ends_value(char c) { return is_space(c); }

// The password of each "scheme://user:password@host" in `text`: the user
// information runs to the last "@" before the query, so an unencoded "@" in
// the password is hidden with the rest.
void url_password_spans(const std::string &text, std::vector<Span> &spans) {
    size_t from = 0;
    while (true) {
        size_t marker = text.find("://", from);
        if (marker == std::string::npos) return;
        size_t start = marker + 3;
        from = start;
        size_t limit = start;
        while (limit < text.size() && !ends_url(text[limit])) ++limit;
        if (start >= limit || text[start] == '/') continue;  // no host part (a file URL)
        // the user information ends at an "@" before the query (its password
        // may hold "/") or before the path (its password may hold "?" or "#")
        size_t query = start;
        while (query < limit && text[query] != '?' && text[query] != '#') ++query;
        size_t path = start;
        while (path < limit && text[path] != '/') ++path;
        size_t at = std::string::npos;
        for (size_t bound : {query, path}) {
            size_t found = text.rfind('@', bound - 1);
            if (found != std::string::npos && found >= start && found < bound && (at == std::string::npos || found > at))
                at = found;
        }
        if (at == std::string::npos) continue;
        size_t colon = text.find(':', start);
        if (colon == std::string::npos || colon >= at) continue;  // a user name alone
        if (colon + 1 < at) spans.push_back({colon + 1, at});
        from = at + 1;
    }
}

// The value of each "password=value" (a query string's parameter or a
// keyword DSN's) and "'password': 'value'" (a mapping's text) in `text`.
void keyed_password_spans(const std::string &text, std::vector<Span> &spans) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    for (const char *key : {"password", "passwd", "passphrase", "pwd", "secret"}) {
        const size_t key_size = std::char_traits<char>::length(key);
        size_t from = 0;
        while (true) {
            size_t found = lowered.find(key, from);
            if (found == std::string::npos) break;
            from = found + key_size;
            size_t position = from;
            if (position < text.size() && (text[position] == '"' || text[position] == '\'')) ++position;
            while (position < text.size() && is_space(text[position])) ++position;
            if (position >= text.size() || (text[position] != '=' && text[position] != ':')) continue;
            ++position;
            while (position < text.size() && is_space(text[position])) ++position;
            if (position >= text.size()) continue;
            char quote = text[position];
            size_t begin = position, end = position;
            if (quote == '"' || quote == '\'') {
                begin = end = position + 1;
                while (end < text.size() && text[end] != quote) end += text[end] == '\\' ? 2 : 1;
                end = std::min(end, text.size());
            } else {
                while (end < text.size() && !ends_value(text[end])) end += text[end] == '\\' ? 2 : 1;
                end = std::min(end, text.size());
            }
            if (begin < end) spans.push_back({begin, end});
            from = std::max(from, end);
        }
    }
}

std::vector<Span> password_spans(const std::string &text) {
    std::vector<Span> spans;
    url_password_spans(text, spans);
    keyed_password_spans(text, spans);
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.begin < b.begin; });
    std::vector<Span> merged;
    for (const Span &span : spans) {
        if (!merged.empty() && span.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, span.end);
        else merged.push_back(span);
    }
    return merged;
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

void replace_all(std::string &text, const std::string &part) {
    size_t at = 0;
    while ((at = text.find(part, at)) != std::string::npos) {
        text.replace(at, part.size(), kHidden);
        at += std::char_traits<char>::length(kHidden);
    }
}

}  // namespace

void remember_passwords_of(const std::string &url_or_dsn) {
    std::vector<std::string> found;
    for (const Span &span : password_spans(url_or_dsn)) {
        std::string password = url_or_dsn.substr(span.begin, span.end - span.begin);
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
    std::string masked;
    size_t copied = 0;
    for (const Span &span : password_spans(text)) {
        masked.append(text, copied, span.begin - copied);
        masked += kHidden;
        copied = span.end;
    }
    masked.append(text, copied, std::string::npos);
    std::lock_guard<std::mutex> held(remembered_lock);
    // the longest first, so a piece never leaves the rest of its password
    std::vector<std::string> passwords(remembered().begin(), remembered().end());
    std::sort(passwords.begin(), passwords.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &password : passwords) replace_all(masked, password);
    return masked;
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

// Masks each str item of a list, tuple or dict and each str key of a dict,
// in `value` and what it holds. With `replace`, a str is replaced in its list
// or dict by the masked text (tuples are left to the caller). Returns whether
// any text would change.
bool walk_texts(nb::handle value, bool replace) {
    bool changed = false;
    walk_containers(value, [&changed, replace](nb::handle current, auto &push) {
        if (PyDict_Check(current.ptr())) {
            nb::dict mapping = nb::borrow<nb::dict>(current);
            nb::list items = nb::list(mapping.attr("items")());
            for (nb::handle item : items) {
                nb::object key = getitem(item, 0), entry = getitem(item, 1);
                if (PyUnicode_Check(key.ptr())) {
                    nb::str masked = mask(key);
                    if (!masked.is(key)) {
                        changed = true;
                        if (replace) {
                            PyDict_DelItem(mapping.ptr(), key.ptr());
                            mapping[masked] = entry;
                            key = masked;
                        }
                    }
                }
                if (PyUnicode_Check(entry.ptr())) {
                    nb::str masked = mask(entry);
                    if (!masked.is(entry)) {
                        changed = true;
                        if (replace) mapping[key] = masked;
                    }
                } else {
                    push(entry);
                }
            }
        } else {
            bool is_list = PyList_Check(current.ptr());
            Py_ssize_t size = PySequence_Fast_GET_SIZE(current.ptr());
            for (Py_ssize_t index = 0; index < size; ++index) {
                nb::handle entry = PySequence_Fast_GET_ITEM(current.ptr(), index);
                if (PyUnicode_Check(entry.ptr())) {
                    nb::str masked = mask(entry);
                    if (!masked.is(entry)) {
                        changed = true;
                        if (replace && is_list) nb::borrow<nb::list>(current)[index] = masked;
                    }
                } else {
                    push(entry);
                }
            }
        }
    });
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
