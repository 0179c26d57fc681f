// zorq_quorvel.engine.implementations.db.storage_test_logs as C++: the test logs kept in the engine store.
#pragma once

#include "host/host.h"

namespace zq::test_logs {

inline constexpr PackageModule sqlite_storage_test_logs_module{"zorq_quorvel.engine.implementations.db.storage_test_logs"};
// SQLiteStorageTestLogs: stores, reads and filters test logs in the engine store
inline ModuleObject sqlite_storage_test_logs_class{sqlite_storage_test_logs_module, "SQLiteStorageTestLogs"};

}  // namespace zq::test_logs
