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

// Raises ValueError when `given` (an iterable of names, the keys of a map, or
// None) holds a name that is not among `valid`. `parameter` is the argument
// the names came in, `kind` what they name ("metric", "drift measure").
inline void require_known_names(nb::handle given, nb::handle valid, const char *parameter, const char *kind) {
    if (given.is_none()) return;
    // text would be read as its characters: it is one name
    nb::list names;
    if (nb::isinstance<nb::str>(given))
        names.append(given);
    else
        for (nb::handle name : given) names.append(name);
    nb::list unknown;
    for (nb::handle name : names)
        if (!py_contains(valid, name) && !py_contains(unknown, name)) unknown.append(name);
    if (unknown.size() == 0) return;
    nb::list shown;
    for (nb::handle name : valid) shown.append(nb::repr(name));
    nb::list shown_unknown;
    for (nb::handle name : unknown) shown_unknown.append(nb::repr(name));
    bool one = unknown.size() == 1;
    std::string message = std::string(parameter) + " names " + (one ? "a " : "") + kind + (one ? "" : "s") +
                          (one ? " that does not exist: " : " that do not exist: ") +
                          zq::str(nb::str(", ").attr("join")(shown_unknown)) + ". The valid names are: " +
                          zq::str(nb::str(", ").attr("join")(shown)) + ".";
    raise_value_error(message);
}

// Raises ValueError when `given` names a member that `registry` lacks.
inline void require_registered_names(nb::handle given, nb::handle registry, const char *parameter, const char *kind) {
    if (given.is_none()) return;
    require_known_names(given, member_names(registry), parameter, kind);
}

}  // namespace zq
