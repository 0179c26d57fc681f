// zorq_quorvel.engine.test_pool.config_test_pool as C++: the pool of test configurations shipped with the package.
#pragma once

#include "host/host.h"

namespace zq::test_pool {

inline constexpr PackageModule config_test_pool_module{"zorq_quorvel.engine.test_pool.config_test_pool"};
// ConfigTestPool: loads and keeps every test configuration, by category
inline ModuleObject config_test_pool_class{config_test_pool_module, "ConfigTestPool"};
// The pool reads its folder beside the module's __file__ at each load, and
// tests point __file__ at a folder of their own.
inline constexpr const char *kPoolFolder =
    "the pool's folder is found beside the module's __file__ at each load, which tests point elsewhere";

}  // namespace zq::test_pool
