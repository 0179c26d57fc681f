// zorq_quorvel.core.metrics.timeseries.metrics as C++: the time-series family.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr PackageModule timeseries_metrics_module{"zorq_quorvel.core.metrics.timeseries.metrics"};
// get_proxy_metric_handler(calculation_name, atype) of the time-series family
inline ModuleObject timeseries_handler_lookup{timeseries_metrics_module, "get_proxy_metric_handler"};

// The entries a built-in profile's value map can hold (its sub-metrics, on
// success or failure); an empty list when `name` is no built-in profile.
nb::list profile_sub_metrics(nb::handle name);

// Whether `metric` is the built-in profile of the module bearing its name
// (a user's metric of the same name reports entries of its own).
bool is_builtin_profile(nb::handle metric);

}  // namespace zq::metrics
