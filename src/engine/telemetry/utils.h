// zorq_quorvel.engine.telemetry.utils as C++: the anonymous identifier of the host.
#pragma once

#include "host/host.h"

namespace zq::usage_events {

inline constexpr PackageModule telemetry_utils_module{"zorq_quorvel.engine.telemetry.utils"};

// get_anonymous_user_id(): the host's anonymous identifier (a UUID).
nb::object get_anonymous_user_id();

}  // namespace zq::usage_events
