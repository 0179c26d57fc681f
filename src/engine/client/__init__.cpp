// Package zorq_quorvel.engine.client: the HTTP client of the dashboard service.
#include "host/host.h"

using namespace zq;

ZQ_PACKAGE(init_engine_client, "zorq_quorvel.engine.client") {
    from_import(m, "zorq_quorvel.engine.client.http_client", {"send_user_telemetry_to_dashboard"});
    set_all(m, {"send_user_telemetry_to_dashboard"});
}
