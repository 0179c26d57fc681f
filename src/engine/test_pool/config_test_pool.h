// zorq_quorvel.engine.test_pool.config_test_pool as C++: the pool of test configurations shipped with the package.
#pragma once

#include "host/host.h"

namespace zq::test_pool {

inline constexpr PackageModule config_test_pool_module{"zorq_quorvel.engine.test_pool.config_test_pool"};
// ConfigTestPool: loads and keeps every test configuration, by category
inline ModuleObject config_test_pool_class{config_test_pool_module, "ConfigTestPool"};

}  // namespace zq::test_pool
