// zorq_quorvel.engine.rca.data_diff.data_differential as C++: the measures that compare a frame with its parent.
#pragma once

#include "host/host.h"

namespace zq::data_diff {

inline constexpr PackageModule data_differential_module{"zorq_quorvel.engine.rca.data_diff.data_differential"};
// DataDifferential: the comparison measures, static methods that reach each
// other through the class (so a measure replaced on the class is the one used)
inline ModuleObject data_differential_class{data_differential_module, "DataDifferential"};

inline constexpr const char *kOperationsOnTheClass =
    "DataDifferential's operations are called on the class, by one another and by the chain differential, so an "
    "operation replaced on the class is the one every caller uses";

// The operation `name` of DataDifferential, read from the class at the call.
inline nb::object operation(const char *name) {
    return replaceable(data_differential_class.get(), name, kOperationsOnTheClass);
}

}  // namespace zq::data_diff
