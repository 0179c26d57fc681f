// Package zorq_quorvel.engine.telemetry: usage events, their service and the
// anonymous host identifier.
#include "host/host.h"

using namespace zq;

// Gathers the event types, the service and the host identifier from four submodules, so importers
// can take them from the package itself; set_all publishes exactly those five names.
ZQ_PACKAGE(init_engine_telemetry, "zorq_quorvel.engine.telemetry") {
    from_import(m, "zorq_quorvel.engine.telemetry.base_telemetry", {"BaseTelemetry"});
    from_import(m, "zorq_quorvel.engine.telemetry.metrics", {"Event", "Metric"});
    from_import(m, "zorq_quorvel.engine.telemetry.telemetry", {"Telemetry"});
    from_import(m, "zorq_quorvel.engine.telemetry.utils", {"get_anonymous_user_id"});
    set_all(m, {"BaseTelemetry", "Event", "Metric", "Telemetry", "get_anonymous_user_id"});
}
