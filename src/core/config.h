// zorq_quorvel.core.config as C++: the configuration in force.
#pragma once

#include "host/host.h"

namespace zq::config {

inline constexpr PackageModule config_module{"zorq_quorvel.core.config"};
// use_config_section_for_missing_args(section_name): the decorator filling the
// missing arguments of a function from that section of the configuration
inline ModuleObject config_section_decorator{config_module, "use_config_section_for_missing_args"};
// PipelineDetails(name, run_id): the pipeline and run ids in force
inline ModuleObject pipeline_details_class{config_module, "PipelineDetails"};

// Why get_config and get_function_config are read from the module at each
// call (through replaceable): tests and users replace them to supply a
// configuration.
inline constexpr const char *kReplacedConfiguration =
    "get_config and get_function_config are module attributes that tests and users replace";

// get_pipeline_details(): the pipeline and run ids in force, or None.
nb::object get_pipeline_details();

// use_config_for_missing_args(callable): `callable` filling its missing
// arguments from the configuration section named after it.
nb::object use_config_for_missing_args(nb::handle callable);

}  // namespace zq::config
