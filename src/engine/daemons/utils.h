// zorq_quorvel.engine.daemons.utils as C++: the daemon's shared steps.
#pragma once

#include "host/host.h"

namespace zq::daemon_utils {

inline constexpr PackageModule utils_module{"zorq_quorvel.engine.daemons.utils"};

// SCAN_ROOT, the folder scans are confined to (None: the working directory).
// The module attribute is read at each scan request, so the daemon's --root
// option and the tests set it after import.
void set_scan_root(nb::handle folder);
nb::object scan_root_setting();

// The workspace switch of a scan request, chdir_project_workspace(filename,
// workspace_folder), a context manager. The request takes it from the module
// at each call, so a wrapper assigned to the module attribute is the one entered.
nb::object workspace_switch();

// ---- output: every reply leaves through publish_json, progress lines through output
void publish_json(nb::handle message, nb::handle publisher);
void publish_pong_message(nb::handle publisher);
void publish_logs(nb::handle query_args, nb::handle publisher);
// The JSON text (UTF-8 bytes) of the "test_logs" reply publish_logs sends.
nb::object logs_reply_text(nb::handle query_args);
void publish_llm_info(nb::handle publisher);
void output(nb::handle text);

// ---- dashboard
void send_stored_telemetry_to_dashboard(nb::handle telemetry);
nb::object log_error_to_dashboard(nb::handle telemetry, nb::handle error_msg, nb::handle event_type, nb::handle label);

// ---- scan request
nb::object get_value_from_json(nb::handle payload, nb::handle section, nb::handle key);
nb::object read_scan_file(nb::handle path);

// ---- recommendations
nb::object generate_recommendations(nb::handle repository, nb::handle scan_results);
nb::object get_all_recommenders();

}  // namespace zq::daemon_utils
