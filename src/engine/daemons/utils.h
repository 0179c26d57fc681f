// zorq_quorvel.engine.daemons.utils as C++: the daemon's shared steps.
#pragma once

#include "host/host.h"

namespace zq::daemon_utils {

inline constexpr PackageModule utils_module{"zorq_quorvel.engine.daemons.utils"};

// Sets SCAN_ROOT, the folder scans are confined to. The module attribute is
// read at each scan request, so tests and the daemon's --root option set it.
void set_scan_root(nb::handle folder);

}  // namespace zq::daemon_utils
