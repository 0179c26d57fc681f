// zorq_quorvel.engine.daemons.request_handlers as C++: the daemon's long requests.
#pragma once

#include "host/host.h"

namespace zq::daemon_requests {

inline constexpr PackageModule request_handlers_module{"zorq_quorvel.engine.daemons.request_handlers"};

// The "scan" request: runs the file under the scanner, publishes its lineage
// and (when produce_recommendations is true) the recommended tests.
void handle_scan(nb::handle request, nb::handle scanner, nb::handle repository, nb::handle results, nb::handle publisher,
                 nb::handle produce_recommendations, nb::handle telemetry);
// The "test" request: runs one test on the data of an earlier scan.
void handle_run_test(nb::handle request, nb::handle scan_results, nb::handle test_results, nb::handle recommender,
                     nb::handle telemetry, nb::handle publisher);
// The "rca" request: walks a root-cause plan for a failed test.
void handle_run_rca(nb::handle request, nb::handle scan_results, nb::handle publisher, nb::handle telemetry);
// The "run_dsa" request: not implemented, raises NotImplementedError.
void handle_run_dsa();

}  // namespace zq::daemon_requests
