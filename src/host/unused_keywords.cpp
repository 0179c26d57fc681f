// Further keywords that nothing uses: the warning that names them.
#include "host/unused_keywords.h"

namespace zq {

namespace {

// A count for each thread, handed out by reference so that the guard's constructor and destructor
// change the same variable. A count rather than a flag keeps nested guards right: when an inner
// one ends, the depth falls from 2 to 1 and the outer one still holds.
long &passed_on_depth() {
    thread_local long depth = 0;
    return depth;
}

}  // namespace

bool add_constructor_keywords(nb::handle klass, nb::set accepted) {
    for (nb::handle base : klass.attr("__mro__")) {
        // Reads the class's own __dict__, since getattr would find an inherited __init__ again for
        // a class that defines none. The 1 passed on leaves out self. When this returns false,
        // names from classes earlier in the order stay in `accepted`.
        nb::object own = nb::borrow(base).attr("__dict__").attr("get")("__init__");
        if (!own.is_none() && !add_keyword_parameters(own, 1, accepted)) return false;
    }
    return true;
}

nb::object nearest_known_name(nb::handle name, nb::handle known) {
    // difflib compares texts: a name of another kind has no near one
    if (!nb::isinstance<nb::str>(name)) return nb::object();
    nb::list texts;
    for (nb::handle candidate : known)
        if (nb::isinstance<nb::str>(candidate)) texts.append(candidate);
    // difflib takes only strings here, so known names of other kinds were left out above. With n=1
    // the list holds at most the best match, and it is empty when nothing reaches difflib's
    // default cutoff of 0.6.
    nb::object matches = kw_call(imp("difflib.get_close_matches"), {name, texts}, {{"n", nb::int_(1)}});
    if (py_len(matches) == 0) return nb::object();
    return getitem(matches, 0);
}

KeywordsPassedOn::KeywordsPassedOn() { ++passed_on_depth(); }
KeywordsPassedOn::~KeywordsPassedOn() { --passed_on_depth(); }
bool KeywordsPassedOn::active() { return passed_on_depth() > 0; }

bool add_keyword_parameters(nb::handle callable, Py_ssize_t skipped, nb::set accepted) {
    nb::object signature;
    try {
        signature = imp("inspect.signature")(callable);
    } catch (nb::python_error &error) {
        // inspect.signature raises ValueError when it finds no signature and TypeError for an
        // object it does not support. Both become false with `accepted` unchanged; other errors go
        // on to the caller.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        return false;
    }
    nb::object parameter_kind = imp("inspect.Parameter");
    nb::object variadic_keyword = parameter_kind.attr("VAR_KEYWORD"),
               variadic_positional = parameter_kind.attr("VAR_POSITIONAL"),
               positional_only = parameter_kind.attr("POSITIONAL_ONLY");
    Py_ssize_t position = 0;
    for (nb::handle parameter : signature.attr("parameters").attr("values")()) {
        nb::object kind = parameter.attr("kind");
        if (kind.equal(variadic_keyword) || kind.equal(variadic_positional) || kind.equal(positional_only)) continue;
        // The position advances only for parameters that can be given by keyword. For f(self, a,
        // *, b, **rest) and `skipped` 1, self uses up the skip, a and b are added, and rest was
        // passed over above.
        if (position++ < skipped) continue;
        accepted.add(parameter.attr("name"));
    }
    return true;
}

namespace {

// The keywords of `given` that are not in `known`, each with the nearest
// known name when one is near, and their count.
struct UnusedKeywords {
    std::string named;
    size_t count = 0;
};

UnusedKeywords unused_keywords(nb::dict given, nb::set known, nb::handle known_sorted) {
    UnusedKeywords unused;
    for (auto entry : given) {
        if (known.contains(entry.first)) continue;
        // The count is raised after it is tested, so the separator comes before the second and
        // later names: 'treshold' (did you mean 'threshold'?), 'zzz'.
        unused.named += (unused.count++ ? ", " : "") + zq::repr(entry.first);
        nb::object nearest = nearest_known_name(entry.first, known_sorted);
        if (nearest.is_valid()) unused.named += " (did you mean " + zq::repr(nearest) + "?)";
    }
    return unused;
}

}  // namespace

void warn_unused_keywords(const std::string &callee, nb::dict given, nb::set known) {
    if (given.size() == 0 || KeywordsPassedOn::active()) return;
    // Sorted because a set has no stable order; the hints and the list in the message then read
    // the same from run to run.
    nb::object known_sorted = imp("builtins.sorted")(known);
    UnusedKeywords unused = unused_keywords(given, known, known_sorted);
    if (unused.count == 0) return;
    std::string message = callee + "() ignored " + (unused.count == 1 ? "a keyword argument" : "keyword arguments") +
                          " that nothing uses: " + unused.named + "; the keywords it reads are: " +
                          zq::str(nb::str(", ").attr("join")(known_sorted)) + ".";
    // the innermost Python frame is the caller's: no native call adds one
    imp("warnings.warn")(nb::str(message.c_str()), imp("builtins.UserWarning"));
}

void refuse_unused_keywords(const std::string &callee, nb::dict given, nb::set known) {
    // Unlike the warning, this does not ask KeywordsPassedOn::active(), so an unknown keyword
    // raises even while a guard lives on the thread.
    if (given.size() == 0) return;
    nb::object known_sorted = imp("builtins.sorted")(known);
    UnusedKeywords unused = unused_keywords(given, known, known_sorted);
    if (unused.count == 0) return;
    raise_type_error(callee + "() got " + (unused.count == 1 ? "an unexpected keyword argument " : "unexpected keyword arguments ") +
                     unused.named + "; the keywords it passes on are: " +
                     zq::str(nb::str(", ").attr("join")(known_sorted)) + ".");
}

}  // namespace zq
