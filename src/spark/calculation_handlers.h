// zorq_quorvel.spark.calculation_handlers as C++: the Spark histogram handler and KS test.
#pragma once

#include "host/host.h"

namespace zq::spark {

inline constexpr PackageModule spark_calculation_handlers_module{"zorq_quorvel.spark.calculation_handlers"};

}  // namespace zq::spark
