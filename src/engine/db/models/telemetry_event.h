// zorq_quorvel.engine.db.models.telemetry_event as C++: the usage events cached in the engine store.
#pragma once

#include "host/host.h"

namespace zq::engine_store {

inline constexpr PackageModule telemetry_event_module{"zorq_quorvel.engine.db.models.telemetry_event"};
// TelemetryEvent: one cached usage event
inline ModuleObject telemetry_event_table{telemetry_event_module, "TelemetryEvent"};

}  // namespace zq::engine_store
