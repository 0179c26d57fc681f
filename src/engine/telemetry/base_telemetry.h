// zorq_quorvel.engine.telemetry.base_telemetry as C++: the interface of the usage-event clients.
#pragma once

#include "host/host.h"

namespace zq::usage_events {

inline constexpr PackageModule base_telemetry_module{"zorq_quorvel.engine.telemetry.base_telemetry"};
// BaseTelemetry: the abstract base of the usage-event clients
inline ModuleObject base_telemetry_class{base_telemetry_module, "BaseTelemetry"};

}  // namespace zq::usage_events
