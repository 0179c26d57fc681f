// zorq_quorvel.engine.interfaces.db.storage_test_logs as C++: the interface of the stores of test logs.
#pragma once

#include "host/host.h"

namespace zq::test_logs {

inline constexpr PackageModule storage_test_logs_module{"zorq_quorvel.engine.interfaces.db.storage_test_logs"};
// StorageTestLogs: the abstract base of the stores of test logs
inline ModuleObject storage_test_logs_class{storage_test_logs_module, "StorageTestLogs"};

}  // namespace zq::test_logs
