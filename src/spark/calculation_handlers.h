// zorq_quorvel.spark.calculation_handlers as C++: the Spark histogram handler and KS test.
#pragma once

#include "host/host.h"

namespace zq::spark {

inline constexpr PackageModule spark_calculation_handlers_module{"zorq_quorvel.spark.calculation_handlers"};
// spark_histogram_handler: the bucket proportions of two Spark samples
inline ModuleObject spark_histogram_handler_function{spark_calculation_handlers_module, "spark_histogram_handler"};

}  // namespace zq::spark
