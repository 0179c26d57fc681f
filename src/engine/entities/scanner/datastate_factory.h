// zorq_quorvel.engine.entities.scanner.datastate_factory as C++: the registry of the data types a scan captures.
#pragma once

#include "host/host.h"

namespace zq::scanner_states {

inline constexpr PackageModule datastate_factory_module{"zorq_quorvel.engine.entities.scanner.datastate_factory"};
// DataStateFactory: the registered data types and the states made for them
// (its registry is a class attribute, read at each use)
inline ModuleObject datastate_factory_class{datastate_factory_module, "DataStateFactory"};

}  // namespace zq::scanner_states
