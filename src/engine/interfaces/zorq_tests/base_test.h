// zorq_quorvel.engine.interfaces.zorq_tests.base_test as C++: the interface of the package's tests.
#pragma once

#include "host/host.h"

namespace zq::zorq_tests {

inline constexpr PackageModule base_test_module{"zorq_quorvel.engine.interfaces.zorq_tests.base_test"};
// ZorqV2Test: the abstract base of the package's tests
inline ModuleObject zorq_test_class{base_test_module, "ZorqV2Test"};

}  // namespace zq::zorq_tests
