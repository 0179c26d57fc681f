// zorq_quorvel.core.config as C++: the configuration in force.
#pragma once

#include "host/host.h"

namespace zq::config {

inline constexpr PackageModule config_module{"zorq_quorvel.core.config"};

// Why get_config and get_function_config are read from the module at each
// call (through replaceable): tests and users replace them to supply a
// configuration.
inline constexpr const char *kReplacedConfiguration =
    "get_config and get_function_config are module attributes that tests and users replace";

// get_pipeline_details(): the pipeline and run ids in force, or None.
nb::object get_pipeline_details();

}  // namespace zq::config
