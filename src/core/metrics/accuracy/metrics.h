// zorq_quorvel.core.metrics.accuracy.metrics as C++: the accuracy metrics.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule accuracy_metrics_module{"zorq_quorvel.core.metrics.accuracy.metrics"};
inline ModuleObject accuracy_function{accuracy_metrics_module, "accuracy"};

}  // namespace zq::metrics
