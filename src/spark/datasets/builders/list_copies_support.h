// What the Spark builders share: new lists and sets of the items of an
// iterable (never the object itself), the column names of several frames.
#pragma once

#include "host/host.h"

#include <initializer_list>

namespace zq {
namespace spark_builders {

inline nb::list new_list(nb::handle items) {
    return nb::steal<nb::list>(checked(PySequence_List(items.ptr())).release());
}
inline nb::set new_set(nb::handle items) { return nb::steal<nb::set>(checked(PySet_New(items.ptr())).release()); }

// The column names of the given frames (None: no frame), each once.
inline nb::list columns_of(std::initializer_list<nb::handle> frames) {
    nb::list columns;
    for (nb::handle frame : frames) {
        if (frame.is_none()) continue;
        for (nb::handle name : frame.attr("columns"))
            if (!py_contains(columns, name)) columns.append(name);
    }
    return columns;
}

}  // namespace spark_builders
}  // namespace zq
