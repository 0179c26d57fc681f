// zorq_quorvel.engine.entities.results.entity_test_result as C++: the result of one test run.
#pragma once

#include "host/host.h"

namespace zq::test_results {

inline constexpr PackageModule entity_test_result_module{"zorq_quorvel.engine.entities.results.entity_test_result"};
// EntityTestResult: the dataclass of one test result
inline ModuleObject entity_test_result_class{entity_test_result_module, "EntityTestResult"};

}  // namespace zq::test_results
