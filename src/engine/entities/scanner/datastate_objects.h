// zorq_quorvel.engine.entities.scanner.datastate_objects as C++: the module of
// the concrete data-state kinds, which register themselves with the factory
// when it is imported.
#pragma once

#include "host/host.h"

namespace zq::scanner_states {

inline constexpr PackageModule datastate_objects_module{"zorq_quorvel.engine.entities.scanner.datastate_objects"};

}  // namespace zq::scanner_states
