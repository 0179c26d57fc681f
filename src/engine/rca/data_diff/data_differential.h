// zorq_quorvel.engine.rca.data_diff.data_differential as C++: the measures that compare a frame with its parent.
#pragma once

#include "host/host.h"

namespace zq::data_diff {

inline constexpr PackageModule data_differential_module{"zorq_quorvel.engine.rca.data_diff.data_differential"};
// DataDifferential: the comparison measures, static methods that reach each
// other through the class (so a measure replaced on the class is the one used)
inline ModuleObject data_differential_class{data_differential_module, "DataDifferential"};

}  // namespace zq::data_diff
