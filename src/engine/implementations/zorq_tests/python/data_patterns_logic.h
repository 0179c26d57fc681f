// zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic as C++: the in-process data-pattern test.
#pragma once

#include "host/host.h"

namespace zq::inprocess_tests {

inline constexpr PackageModule data_patterns_logic_module{"zorq_quorvel.engine.implementations.zorq_tests.python.data_patterns_logic"};
// PandasLogicTest: the rows of a frame that break a row condition
inline ModuleObject pandas_logic_test_class{data_patterns_logic_module, "PandasLogicTest"};

}  // namespace zq::inprocess_tests
