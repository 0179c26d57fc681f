// zorq_quorvel.core.measures.drift_measures as C++: the drift record, the
// built-in drift measures that have a native path, and the registries users
// extend (read at each call, see kMeasureRegistry).
#pragma once

#include "core/measures/measures.h"

namespace zq::measures {

inline constexpr PackageModule drift_measures_module{"zorq_quorvel.core.measures.drift_measures"};
inline ModuleObject drift_measure_record{drift_measures_module, "DriftMeasure"};
inline ModuleObject psi_measure{drift_measures_module, "psi"};
inline ModuleObject jensen_shannon_measure{drift_measures_module, "jensen_shannon"};
inline ModuleObject kolmogorov_smirnov_measure{drift_measures_module, "kolmogorov_smirnov"};

}  // namespace zq::measures
