// zorq_quorvel.engine.entities.results.rca_result as C++: the results of a root-cause run.
#pragma once

#include "host/host.h"

namespace zq::test_results {

inline constexpr PackageModule rca_result_module{"zorq_quorvel.engine.entities.results.rca_result"};
// RCAResults: the test results of a root-cause run, by test name and context
inline ModuleObject rca_results_class{rca_result_module, "RCAResults"};

}  // namespace zq::test_results
