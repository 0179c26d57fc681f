// zorq_quorvel.engine.telemetry.metrics as C++: the records of usage events.
#pragma once

#include "host/host.h"

namespace zq::usage_events {

inline constexpr PackageModule metrics_module{"zorq_quorvel.engine.telemetry.metrics"};
// Event: the dataclass of one usage event
inline ModuleObject event_class{metrics_module, "Event"};

}  // namespace zq::usage_events
