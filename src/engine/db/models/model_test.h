// zorq_quorvel.engine.db.models.model_test as C++: the test logs kept in the engine store.
#pragma once

#include "host/host.h"

namespace zq::engine_store {

inline constexpr PackageModule model_test_module{"zorq_quorvel.engine.db.models.model_test"};
// ModelTestLogs: one logged test run
inline ModuleObject model_test_logs_table{model_test_module, "ModelTestLogs"};

}  // namespace zq::engine_store
