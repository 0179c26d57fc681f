// The table of the in-process tests' implementations, in which a test record
// resolves its alias: declared below the records, though the module that
// fills it (zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings)
// sits above them; its first use imports that module.
#pragma once

#include "host/host.h"

namespace zq::inprocess_tests {

inline constexpr PackageModule zorq_test_mappings_module{"zorq_quorvel.engine.implementations.zorq_tests.zorq_test_mappings"};
// ZORQ_TEST_MAPPING: test name -> the one shared instance of that in-process test
inline ModuleObject test_mapping{zorq_test_mappings_module, "ZORQ_TEST_MAPPING"};

}  // namespace zq::inprocess_tests
