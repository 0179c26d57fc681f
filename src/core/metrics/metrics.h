// zorq_quorvel.core.metrics.metrics as C++: the metrics computed per group.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule group_metrics_module{"zorq_quorvel.core.metrics.metrics"};
inline ModuleObject metric_diff_function{group_metrics_module, "metric_diff"};
inline ModuleObject metric_protected_function{group_metrics_module, "metric_protected"};
inline ModuleObject predictions_changed_function{group_metrics_module, "predictions_changed"};

}  // namespace zq::metrics
