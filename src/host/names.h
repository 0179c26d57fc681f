// Checks of the names a caller gives to choose among registered things
// (metrics, measures): a name that selects nothing is refused with the list of
// the names that exist, instead of being passed over in silence.
#pragma once

#include "host/host.h"
#include "host/unused_keywords.h"

#include <cstdint>
#include <string>

namespace zq {

// The `__name__` of every member of `registry`, in registry order.
inline nb::list member_names(nb::handle registry) {
    nb::list names;
    for (nb::handle member : registry) names.append(member.attr("__name__"));
    return names;
}

// Whether `name` can be hashed (and so looked up in a set); a name whose
// hash fails is looked up by equality, as a list does.
inline bool hashable(nb::handle name) {
    if (PyObject_Hash(name.ptr()) != -1) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// A set of `values`, or an invalid object when one of them cannot be hashed.
inline nb::object set_or_nothing(nb::handle values) {
    nb::set found;
    for (nb::handle value : values) {
        if (!hashable(value)) return nb::object();
        found.add(value);
    }
    return found;
}

// The names of `given` (None, one name, an iterable of names or the keys of
// a map) that are not among `valid`, each once, in the order given. Text, or
// any other value that cannot be iterated (an integer label), is one name.
// Each name is looked up once in a set of the valid names (and of the names
// already found unknown), so the check is linear in the names given; a name
// that cannot be hashed is compared with each valid name instead.
inline nb::list unknown_names(nb::handle given, nb::handle valid) {
    nb::list unknown;
    if (given.is_none()) return unknown;
    nb::list names;
    if (nb::isinstance<nb::str>(given) || !nb::hasattr(given, "__iter__"))
        names.append(given);
    else
        for (nb::handle name : given) names.append(name);
    nb::object valid_set = set_or_nothing(valid);
    nb::set unknown_set;
    for (nb::handle name : names) {
        bool by_hash = hashable(name);
        bool known = by_hash && valid_set.is_valid() ? nb::borrow<nb::set>(valid_set).contains(name)
                                                       : py_contains(valid, name);
        if (known) continue;
        if (by_hash ? unknown_set.contains(name) : py_contains(unknown, name)) continue;
        if (by_hash) unknown_set.add(name);
        unknown.append(name);
    }
    return unknown;
}

// The printed forms of `names`, joined by ", ": 'a', 'b'. Past `shown`
// names, the rest is counted: 'a', 'b', ... and 19998 more (20000 in all).
inline std::string joined_reprs(nb::handle names, size_t shown = 10) {
    nb::list printed;
    size_t count = 0;
    for (nb::handle name : names)
        if (count++ < shown) printed.append(nb::repr(name));
    std::string listed = zq::str(nb::str(", ").attr("join")(printed));
    if (count > shown)
        listed += ", ... and " + std::to_string(count - shown) + " more (" + std::to_string(count) + " in all)";
    return listed;
}

// As joined_reprs, each name followed by the name of `valid` nearest to it
// when one is near: 'acuracy' (did you mean 'accuracy'?), 'zzz'.
inline std::string reprs_with_nearest(nb::handle names, nb::handle valid, size_t shown = 10) {
    std::string listed;
    size_t count = 0;
    for (nb::handle name : names) {
        if (count++ >= shown) continue;
        if (count > 1) listed += ", ";
        listed += zq::repr(name);
        nb::object nearest = nearest_known_name(name, valid);
        if (nearest.is_valid()) listed += " (did you mean " + zq::repr(nearest) + "?)";
    }
    if (count > shown)
        listed += ", ... and " + std::to_string(count - shown) + " more (" + std::to_string(count) + " in all)";
    return listed;
}

// The text of a set of names for a message: the set's own text up to
// `shown` names, past them the first `shown` and a count.
inline std::string set_text(nb::handle names, size_t shown = 10) {
    nb::set distinct(names);
    if ((size_t)distinct.size() <= shown) return zq::str(nb::str(distinct));
    return "{" + joined_reprs(distinct, shown) + "}";
}

// Raises ValueError when `given` (an iterable of names, the keys of a map, or
// None) holds a name that is not among `valid`. `parameter` is the argument
// the names came in, `kind` what they name ("metric", "drift measure").
inline void require_known_names(nb::handle given, nb::handle valid, const char *parameter, const char *kind) {
    // one (lower, upper) pair where a map of name to interval belongs
    if (std::string(parameter) == "thresholds" && (PyTuple_Check(given.ptr()) || PyList_Check(given.ptr())) &&
        py_len(given) == 2 && PyNumber_Check(getitem(given, 0).ptr()) && PyNumber_Check(getitem(given, 1).ptr())) {
        nb::list names = nb::list(valid);
        std::string example = names.size() > 0 ? zq::repr(names[0]) : std::string("'name'");
        raise_value_error("thresholds takes a map of " + std::string(kind) + " name to its (lower, upper) interval, "
                          "such as {" + example + ": " + zq::repr(given) + "}, not one interval " + zq::repr(given) +
                          ". The valid names are: " + joined_reprs(valid, SIZE_MAX) + ".");
    }
    nb::list unknown = unknown_names(given, valid);
    if (unknown.size() == 0) return;
    bool one = unknown.size() == 1;
    std::string message = std::string(parameter) + " names " + (one ? "a " : "") + kind + (one ? "" : "s") +
                          (one ? " that does not exist: " : " that do not exist: ") + reprs_with_nearest(unknown, valid) +
                          ". The valid names are: " + joined_reprs(valid, SIZE_MAX) + ".";
    raise_value_error(message);
}

// Raises ValueError when `given` names a member that `registry` lacks.
inline void require_registered_names(nb::handle given, nb::handle registry, const char *parameter, const char *kind) {
    if (given.is_none()) return;
    require_known_names(given, member_names(registry), parameter, kind);
}

}  // namespace zq
