// zorq_quorvel.core.measures.measures as C++: the built-in correlation
// measures and the registry users extend.
#pragma once

#include "host/host.h"

namespace zq::measures {

inline constexpr PackageModule measures_package{"zorq_quorvel.core.measures"};
inline constexpr PackageModule correlation_measures_module{"zorq_quorvel.core.measures.measures"};
inline ModuleObject pearsons_measure{correlation_measures_module, "pearsons"};
inline ModuleObject cramersv_measure{correlation_measures_module, "cramersv"};
inline ModuleObject rankbiserial_measure{correlation_measures_module, "rankbiserial"};
inline ModuleObject pointbiserial_measure{correlation_measures_module, "pointbiserial"};

// The measure registries (CORRELATION_MEASURES here, DRIFT_MEASURES and
// CONCEPT_DRIFT_MEASURES in the drift measures) are read at each call.
inline constexpr const char *kMeasureRegistry =
    "the measure registries are module attributes users extend and tests replace";

}  // namespace zq::measures
