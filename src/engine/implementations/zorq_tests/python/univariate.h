// zorq_quorvel.engine.implementations.zorq_tests.python.univariate as C++: the in-process column tests.
#pragma once

#include "host/host.h"

namespace zq::inprocess_tests {

inline constexpr PackageModule univariate_module{"zorq_quorvel.engine.implementations.zorq_tests.python.univariate"};
// ZScore: z-score outliers of every numeric column
inline ModuleObject zscore_test_class{univariate_module, "ZScore"};

}  // namespace zq::inprocess_tests
