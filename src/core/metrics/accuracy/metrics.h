// zorq_quorvel.core.metrics.accuracy.metrics as C++: the accuracy metrics.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule accuracy_metrics_module{"zorq_quorvel.core.metrics.accuracy.metrics"};
inline ModuleObject accuracy_function{accuracy_metrics_module, "accuracy"};
inline ModuleObject true_pos_rate_function{accuracy_metrics_module, "true_pos_rate"};
inline ModuleObject true_neg_rate_function{accuracy_metrics_module, "true_neg_rate"};
// get_proxy_metric_handler(calculation_name, atype) of the accuracy family
inline ModuleObject accuracy_handler_lookup{accuracy_metrics_module, "get_proxy_metric_handler"};

}  // namespace zq::metrics
