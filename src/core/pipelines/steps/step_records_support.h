// What the catalogue's steps leave behind: the parameter records in the store,
// the error lines of a step that goes on without a missing entry, and names
// as their messages list them.
#pragma once

#include "host/host.h"

#include <string>

namespace zq::steps {

// A new list of the items of any iterable (builtins.list), never a borrowed view.
inline nb::list copied_list(nb::handle items) { return nb::borrow<nb::list>(imp("builtins.list")(items)); }

// Makes sure the store chain holds the `thresholds` list, then appends the
// record (step class name, parameter name, value) to whichever store holds it.
inline void record_parameter(nb::handle store, const char *step_name, const char *parameter, nb::handle value) {
    store.attr("set_default")("thresholds", nb::list());
    store.attr("thresholds").attr("append")(nb::make_tuple(nb::str(step_name), nb::str(parameter), value));
}

// Logs the step's message at error level with the caught error and its trace.
inline void log_error_with(nb::handle log, const char *message, nb::python_error &error) {
    nb::object value = nb::borrow(error.value());
    kw_call(log.attr("error"), {nb::str("%s: %s"), nb::str(message), value}, {{"exc_info", value}});
}

// "'a', 'b' and 'c'": names as the error messages list them.
inline std::string listed_names(nb::handle names) {
    std::string text;
    Py_ssize_t count = py_len(names), position = 0;
    for (nb::handle name : names) {
        if (position > 0) text += position + 1 == count ? " and " : ", ";
        text += zq::repr(name);
        ++position;
    }
    return text;
}

}  // namespace zq::steps
