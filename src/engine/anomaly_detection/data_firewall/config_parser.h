// zorq_quorvel.engine.anomaly_detection.data_firewall.config_parser as C++: the reader of data firewall configurations.
#pragma once

#include "host/host.h"

namespace zq::firewall {

inline constexpr PackageModule config_parser_module{"zorq_quorvel.engine.anomaly_detection.data_firewall.config_parser"};
// ConfigParser: reads, checks and instantiates one configuration file
inline ModuleObject config_parser_class{config_parser_module, "ConfigParser"};

}  // namespace zq::firewall
