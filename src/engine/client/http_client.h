// zorq_quorvel.engine.client.http_client as C++: the calls to the dashboard
// service.
#pragma once

#include "host/host.h"

namespace zq::dashboard {

inline constexpr PackageModule http_client_module{"zorq_quorvel.engine.client.http_client"};

// login_to_dashboard(): the access token of the engine's dashboard account, or
// None when the service or the account is not configured or refuses it.
nb::object login_to_dashboard();
// send_user_telemetry_to_dashboard(metrics, session_key): uploads one activity
// record or a list of them; raises HTTPError unless the status is 200 or 201.
nb::object send_user_telemetry_to_dashboard(nb::handle metrics, nb::handle session_key);
// send_error_to_dashboard(error_data, session_key): uploads one error report;
// the reply whatever its status, or None when nothing was sent.
nb::object send_error_to_dashboard(nb::handle error_data, nb::handle session_key);

}  // namespace zq::dashboard
