// zorq_quorvel.core.metrics.bias.metrics as C++: the bias metrics.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule bias_metrics_module{"zorq_quorvel.core.metrics.bias.metrics"};
inline ModuleObject equal_opportunity_function{bias_metrics_module, "equal_opportunity"};

}  // namespace zq::metrics
