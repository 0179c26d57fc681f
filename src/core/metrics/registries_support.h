// The metric families' registries, read from their packages at each call.
#pragma once

#include "host/host.h"

namespace zq::metrics {

inline constexpr const char *kMetricRegistry =
    "the metric registries are module attributes users extend and tests replace";

inline constexpr PackageModule accuracy_metrics_package{"zorq_quorvel.core.metrics.accuracy"};
inline constexpr PackageModule bias_metrics_package{"zorq_quorvel.core.metrics.bias"};
inline constexpr PackageModule timeseries_metrics_package{"zorq_quorvel.core.metrics.timeseries"};
inline constexpr PackageModule recommender_metrics_package{"zorq_quorvel.core.metrics.recommender"};

// The registries of the accuracy and bias families, as their packages hold them now.
inline nb::object accuracy_metrics_registry() {
    return replaceable(accuracy_metrics_package, "ACCURACY_METRICS_REGISTRY", kMetricRegistry);
}
inline nb::object bias_metrics_registry() {
    return replaceable(bias_metrics_package, "BIAS_METRICS_REGISTRY", kMetricRegistry);
}

}  // namespace zq::metrics
