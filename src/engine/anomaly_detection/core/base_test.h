// zorq_quorvel.engine.anomaly_detection.core.base_test as C++: the interface of the column tests.
#pragma once

#include "host/host.h"

namespace zq::column_tests {

inline constexpr PackageModule base_test_module{"zorq_quorvel.engine.anomaly_detection.core.base_test"};
// BaseTest: the abstract base of the column tests
inline ModuleObject base_test_class{base_test_module, "BaseTest"};

// BaseTest.__init__: keeps the test's kind, "anomaly" or "regularity".
void init_base_test(nb::handle self, nb::handle test_type);

}  // namespace zq::column_tests
