// zorq_quorvel.engine.telemetry.telemetry as C++: the usage-event service.
#pragma once

#include "host/host.h"

namespace zq::usage_events {

inline constexpr PackageModule telemetry_module{"zorq_quorvel.engine.telemetry.telemetry"};
// Telemetry: the client that delivers usage events or caches them in the engine store
inline ModuleObject telemetry_class{telemetry_module, "Telemetry"};

// telemetry_enabled(): false when ZORQ_TELEMETRY is "0".
bool telemetry_enabled();

}  // namespace zq::usage_events
