// zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings as C++: the fixed table of in-process tests.
#pragma once

#include "host/host.h"

namespace zq::inprocess_tests {

inline constexpr PackageModule zorq_test_mappings_module{"zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings"};
// ZORQ_TEST_MAPPING: test name -> the one shared instance of that in-process test
inline ModuleObject test_mapping{zorq_test_mappings_module, "ZORQ_TEST_MAPPING"};

}  // namespace zq::inprocess_tests
