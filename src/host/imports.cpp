// The import cache and annotation expressions.
#include "host/host.h"

#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace zq {

namespace {

std::unordered_map<std::string, nb::object> &cache() {
    // never destroyed: the interpreter may be gone when statics are torn down
    static auto *c = new std::unordered_map<std::string, nb::object>();
    return *c;
}

// Optional names found absent once: not looked up again (a failed import
// costs a search of every path entry). Kept apart from the cache, so imp()
// of such a name still raises.
std::unordered_set<std::string> &absent() {
    static auto *names = new std::unordered_set<std::string>();
    return *names;
}

// Packages that configure the root logger when first imported (niapy's
// problem module calls logging.basicConfig(), which niaarm imports too).
bool configures_logging_at_import(const std::string &package) { return package == "niapy" || package == "niaarm"; }

// Imports a module; for the packages above, the root logger's handlers are
// left as they were (those the import added are removed, on every exit
// path), so the application's logging stays its own.
nb::object import_module_keeping_logging(const std::string &name) {
    std::string package = name.substr(0, name.find('.'));
    if (!configures_logging_at_import(package)) return nb::module_::import_(name.c_str());
    nb::object root = nb::module_::import_("logging").attr("root");
    nb::list before = nb::list(nb::handle(root.attr("handlers")));
    auto restore = [&]() {
        for (nb::handle handler : nb::list(nb::handle(root.attr("handlers"))))
            if (!py_contains(before, handler)) root.attr("removeHandler")(handler);
    };
    nb::object module;
    try {
        module = nb::module_::import_(name.c_str());
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return module;
}

nb::object resolve(const std::string &dotted) {
    size_t pos = dotted.find('.');
    std::string prefix = dotted.substr(0, pos);
    nb::object cur = import_module_keeping_logging(prefix);
    while (pos != std::string::npos) {
        size_t next = dotted.find('.', pos + 1);
        std::string part = dotted.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        prefix += "." + part;
        if (nb::hasattr(cur, part.c_str())) {
            cur = nb::getattr(cur, part.c_str());
        } else {
            cur = import_module_keeping_logging(prefix);
        }
        pos = next;
    }
    return cur;
}

}  // namespace

const nb::object &imp(const char *dotted) {
    auto &c = cache();
    auto it = c.find(dotted);
    if (it != c.end()) return it->second;
    nb::object o = resolve(dotted);
    return c.emplace(dotted, std::move(o)).first->second;
}

nb::object opt_imp(const char *dotted) {
    auto &c = cache();
    auto it = c.find(dotted);
    if (it != c.end()) return it->second;
    if (absent().count(dotted)) return nb::none();
    try {
        return imp(dotted);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        absent().insert(dotted);
        return nb::none();
    }
}

// ---------------------------------------------------------------- type expressions

namespace {

struct TypeParser {
    const std::string &s;
    size_t i = 0;
    nb::handle extra;
    bool unresolved = false;

    void ws() {
        while (i < s.size() && std::isspace((unsigned char)s[i])) ++i;
    }
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    nb::object lookup_root(const std::string &n) {
        if (extra.is_valid() && !extra.is_none()) {
            nb::dict d = nb::borrow<nb::dict>(extra);
            if (d.contains(n.c_str())) return d[n.c_str()];
        }
        if (n == "None") return nb::none();
        if (n == "np" || n == "numpy") return imp("numpy");
        if (n == "pd" || n == "pandas") return imp("pandas");
        if (n == "Path") return imp("pathlib.Path");
        if (n == "Signature") return imp("inspect.Signature");
        nb::object typing = imp("typing");
        if (nb::hasattr(typing, n.c_str())) return nb::getattr(typing, n.c_str());
        nb::object builtins = imp("builtins");
        if (nb::hasattr(builtins, n.c_str())) return nb::getattr(builtins, n.c_str());
        return nb::object();
    }
    nb::object name() {
        ws();
        size_t start = i;
        while (i < s.size() && (std::isalnum((unsigned char)s[i]) || s[i] == '_' || s[i] == '.')) ++i;
        std::string tok = s.substr(start, i - start);
        if (tok == "...") return nb::borrow(Py_Ellipsis);
        size_t dot = tok.find('.');
        nb::object cur = lookup_root(tok.substr(0, dot));
        if (!cur.is_valid()) {
            unresolved = true;
            return nb::none();
        }
        while (dot != std::string::npos) {
            size_t next = tok.find('.', dot + 1);
            std::string part = tok.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
            if (!nb::hasattr(cur, part.c_str())) {
                unresolved = true;
                return nb::none();
            }
            cur = nb::getattr(cur, part.c_str());
            dot = next;
        }
        return cur;
    }
    // a quoted text, as Literal's arguments are written: 'dot' or "dot"
    nb::object text() {
        const char quote = s[i++];
        size_t start = i;
        while (i < s.size() && s[i] != quote) ++i;
        std::string value = s.substr(start, i - start);
        if (i < s.size()) ++i;
        return nb::str(value.c_str(), value.size());
    }
    nb::object primary() {
        ws();
        if (i < s.size() && (s[i] == '\'' || s[i] == '"')) return text();
        if (eat('[')) {
            nb::list items;
            if (!eat(']')) {
                do items.append(expr());
                while (eat(','));
                eat(']');
            }
            return items;
        }
        nb::object base = name();
        if (eat('[')) {
            nb::list subscripts;
            do subscripts.append(expr());
            while (eat(','));
            eat(']');
            if (unresolved) return nb::none();
            // X[A] subscripts with A itself, X[A, B] with the tuple (A, B)
            if (subscripts.size() == 1) return base[subscripts.attr("pop")()];
            return base[nb::tuple(subscripts)];
        }
        return base;
    }
    // `X | Y` is built with the | operator, as the interpreter evaluates it:
    // a union of classes stays in that form (`str | None`), one with a
    // typing form becomes typing's Union.
    nb::object expr() {
        nb::object result = primary();
        while (eat('|')) {
            nb::object alternative = primary();
            if (unresolved) continue;
            PyObject *joined = PyNumber_Or(result.ptr(), alternative.ptr());
            if (joined) {
                result = nb::steal(joined);
            } else {
                // an interpreter without the operator on classes
                PyErr_Clear();
                result = imp("typing.Union")[nb::make_tuple(result, alternative)];
            }
        }
        return result;
    }
};

}  // namespace

nb::object annotation(const std::string &expr, nb::handle extra) {
    TypeParser p{expr, 0, extra};
    nb::object r;
    try {
        r = p.expr();
    } catch (nb::python_error &) {
        return nb::str(expr.c_str());
    }
    if (p.unresolved) return nb::str(expr.c_str());
    return r;
}

}  // namespace zq
