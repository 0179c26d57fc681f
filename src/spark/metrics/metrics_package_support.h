// zorq_quorvel.spark.metrics: the package whose import registers the Spark metrics.
#pragma once

#include "host/host.h"

namespace zq::spark {

inline constexpr PackageModule spark_metrics_package{"zorq_quorvel.spark.metrics"};

}  // namespace zq::spark
