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

// Where an unquoted value of a key ends.
bool ends_value(char c) {
    return is_space(c) || c == '&' || c == ';' || c == ',' || c == ')' || c == '}' || c == ']' || c == '"' || c == '\'';
}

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
        size_t query = start;
        while (query < limit && text[query] != '?' && text[query] != '#') ++query;
        size_t at = text.rfind('@', query == 0 ? 0 : query - 1);
        if (at == std::string::npos || at < start || at >= query) continue;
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
                while (end < text.size() && !ends_value(text[end])) ++end;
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

void remember(std::set<std::string> &passwords, const std::string &password) {
    if (password.size() >= kShortestRemembered && password != kHidden) passwords.insert(password);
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
    std::vector<Span> spans = password_spans(url_or_dsn);
    if (spans.empty()) return;
    std::lock_guard<std::mutex> held(remembered_lock);
    std::set<std::string> &passwords = remembered();
    for (const Span &span : spans) {
        std::string password = url_or_dsn.substr(span.begin, span.end - span.begin);
        remember(passwords, password);
        remember(passwords, percent_decoded(password));
        if (password.find('@') == std::string::npos) continue;
        // a parser that ends the user information at the first "@" hands the
        // rest of the password on as the host name
        size_t begin = 0;
        while (begin <= password.size()) {
            size_t end = password.find('@', begin);
            if (end == std::string::npos) end = password.size();
            if (end - begin >= kShortestPiece) passwords.insert(password.substr(begin, end - begin));
            begin = end + 1;
        }
    }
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
