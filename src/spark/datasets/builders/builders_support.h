// What the Spark builders share: new lists and sets of the items of an
// iterable (never the object itself).
#pragma once

#include "host/host.h"

namespace zq {
namespace spark_builders {

inline nb::list new_list(nb::handle items) {
    return nb::steal<nb::list>(checked(PySequence_List(items.ptr())).release());
}
inline nb::set new_set(nb::handle items) { return nb::steal<nb::set>(checked(PySet_New(items.ptr())).release()); }

}  // namespace spark_builders
}  // namespace zq
