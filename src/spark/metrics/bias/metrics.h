// zorq_quorvel.spark.metrics.bias.metrics as C++: what its top level builds
// and what it reads at each call.
#pragma once

#include "host/host.h"

namespace zq::spark_metrics {

inline constexpr PackageModule bias_metrics_module{"zorq_quorvel.spark.metrics.bias.metrics"};
// _neighbour_distances: the UDF body of individual fairness, which the
// executors import from the module by name
inline ModuleObject neighbour_distances_function{bias_metrics_module, "_neighbour_distances"};
// NUMBER_OF_NEAREST_NEIGHBORS is a module-level constant read at each call,
// not captured at load
inline constexpr const char *kNeighbourCount =
    "NUMBER_OF_NEAREST_NEIGHBORS is a module attribute the individual-fairness metric reads at each call";

}  // namespace zq::spark_metrics
