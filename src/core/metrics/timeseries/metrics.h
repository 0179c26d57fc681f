// zorq_quorvel.core.metrics.timeseries.metrics as C++: the time-series family.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule timeseries_metrics_module{"zorq_quorvel.core.metrics.timeseries.metrics"};
// get_proxy_metric_handler(calculation_name, atype) of the time-series family
inline ModuleObject timeseries_handler_lookup{timeseries_metrics_module, "get_proxy_metric_handler"};

}  // namespace zq::metrics
