// Checks of the names a caller gives to choose among registered things
// (metrics, measures): a name that selects nothing is refused with the list of
// the names that exist, instead of being passed over in silence.
#pragma once

#include "host/host.h"

#include <string>

namespace zq {

// The `__name__` of every member of `registry`, in registry order.
inline nb::list member_names(nb::handle registry) {
    nb::list names;
    for (nb::handle member : registry) names.append(member.attr("__name__"));
    return names;
}

// The names of `given` (None, one name, an iterable of names or the keys of
// a map) that are not among `valid`, each once, in the order given. Text, or
// any other value that cannot be iterated (an integer label), is one name.
inline nb::list unknown_names(nb::handle given, nb::handle valid) {
    nb::list unknown;
    if (given.is_none()) return unknown;
    nb::list names;
    if (nb::isinstance<nb::str>(given) || !nb::hasattr(given, "__iter__"))
        names.append(given);
    else
        for (nb::handle name : given) names.append(name);
    for (nb::handle name : names)
        if (!py_contains(valid, name) && !py_contains(unknown, name)) unknown.append(name);
    return unknown;
}

// The printed forms of `names`, joined by ", ": 'a', 'b'.
inline std::string joined_reprs(nb::handle names) {
    nb::list shown;
    for (nb::handle name : names) shown.append(nb::repr(name));
    return zq::str(nb::str(", ").attr("join")(shown));
}

// Raises ValueError when `given` (an iterable of names, the keys of a map, or
// None) holds a name that is not among `valid`. `parameter` is the argument
// the names came in, `kind` what they name ("metric", "drift measure").
inline void require_known_names(nb::handle given, nb::handle valid, const char *parameter, const char *kind) {
    nb::list unknown = unknown_names(given, valid);
    if (unknown.size() == 0) return;
    bool one = unknown.size() == 1;
    std::string message = std::string(parameter) + " names " + (one ? "a " : "") + kind + (one ? "" : "s") +
                          (one ? " that does not exist: " : " that do not exist: ") + joined_reprs(unknown) +
                          ". The valid names are: " + joined_reprs(valid) + ".";
    raise_value_error(message);
}

// Raises ValueError when `given` names a member that `registry` lacks.
inline void require_registered_names(nb::handle given, nb::handle registry, const char *parameter, const char *kind) {
    if (given.is_none()) return;
    require_known_names(given, member_names(registry), parameter, kind);
}

}  // namespace zq
