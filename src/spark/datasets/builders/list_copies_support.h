// What the Spark builders share: new lists and sets of the items of an
// iterable (never the object itself), the column names of several frames,
// the check that each frame given is a Spark frame.
#pragma once

#include "host/host.h"
#include "spark/frame_queries_support.h"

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

// Refuses, as a TypeError naming the argument and the kind of frame, a value
// of `argument` that is neither None nor a Spark frame (a pandas frame would
// fail deep in Spark's calls).
inline void require_spark_frame(nb::handle value, const char *argument) {
    if (value.is_none() || zq::isinstance(value, spark::frame_type())) return;
    nb::object kind = nb::borrow(value.type());
    std::string named = zq::str(kind.attr("__module__")) + "." + zq::str(kind.attr("__qualname__"));
    std::string message = std::string("The argument ") + argument + " must be a Spark DataFrame, not " + named + ".";
    if (zq::isinstance(value, imp("pandas.DataFrame")))
        message += " Make one with spark.createDataFrame(frame), or build a pandas dataset with "
                   "SimpleDatasetBuilder.dataset (zorq_quorvel.core.datasets.builders).";
    raise_type_error(message);
}

}  // namespace spark_builders
}  // namespace zq
